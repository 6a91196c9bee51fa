// Adding a model server in the connections view and routing to it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLOW_TIMEOUT, eventually, lastReply, sendMessage, withSession } from "./harness.mjs";


const KEY = "sk-e2e-0123456789";

test("adding an OpenAI-compatible connection in the connections view", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({ connect: false, apiKey: KEY }, async ({ page, fake, program }) => {
    const nav = page.getByRole("button", { name: /^Connections/ });
    await nav.getByText("0 models").waitFor();
    await nav.click();
    await page.getByRole("heading", { name: "Connections" }).waitFor();
    await page.getByText("Nothing found yet. Start Ollama or add a server or API key.").waitFor();

    await page.getByRole("button", { name: "Add connection" }).click();
    const dialog = page.getByRole("dialog", { name: "Add connection" });
    await dialog.getByRole("button", { name: "OpenAI-compatible" }).click();
    await dialog.getByLabel("Preset").waitFor();
    await dialog.getByLabel("Name").fill("Fake Lab");
    await dialog.getByLabel("Base URL").fill(fake.url);
    const key = dialog.getByLabel("API key (optional for local servers)");
    assert.equal(await key.getAttribute("type"), "password");
    await key.fill(KEY);
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    // The card: label, live status with both models on, kind and address.
    await page.getByText("Fake Lab", { exact: true }).waitFor();
    await page.getByText(/^2\/2 models on · \d+ ms$/).waitFor();
    await page.getByText("OpenAI-compatible · " + fake.url).waitFor();
    await nav.getByText("2 models").waitFor();
    const listed = fake.requests.filter((r) => r.method === "GET" && r.path === "/v1/models");
    assert.ok(listed.length > 0, "the program listed the server's models");
    for (const r of listed) assert.equal(r.headers.authorization, "Bearer " + KEY);
    const stored = await program.invoke("connections");
    assert.equal(JSON.stringify(stored).includes(KEY), false, "the key is not handed back to the page");
    assert.equal((await page.content()).includes(KEY), false);

    // Switch one model off: it leaves routing and every picker.
    await page.getByRole("button", { name: "Expand" }).click();
    await page.getByText("mock-beta-32b", { exact: true }).waitFor();
    await page.getByRole("switch", { name: "Route to mock-beta-32b" }).click();
    await page.getByText(/^1\/2 models on/).waitFor();
    await eventually(async () =>
      assert.deepEqual((await program.invoke("get_settings")).disabled_models, ["open_ai_compat-fake-lab/mock-beta-32b"]),
    );

    // Back in the agent view, the message goes to the one model left, with the key.
    await page.getByRole("button", { name: /^Assistant/ }).click();
    await page.getByRole("button", { name: "Auto" }).click();
    await page.getByRole("button", { name: /^mock-alpha-8b/ }).waitFor();
    assert.equal(await page.getByRole("button", { name: /^mock-beta-32b/ }).count(), 0);
    await page.keyboard.press("Escape");
    await page.getByPlaceholder("Message Assistant").click();
    fake.script({ text: "Routed to the lab." });
    await sendMessage(page, "Hello lab");
    const req = await fake.waitForChat(1);
    assert.equal(req.body.model, "mock-alpha-8b");
    assert.equal(req.headers.authorization, "Bearer " + KEY);
    await lastReply(page).getByText("Routed to the lab.").waitFor();
    await lastReply(page).getByRole("button", { name: "via mock-alpha-8b" }).waitFor();
  });
});
