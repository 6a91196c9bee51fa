// Agents and their routines: hiring an agent from scratch, editing it, and a
// routine created, paused and run from the details panel. Also takes the
// screenshots of the agent view in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLOW_TIMEOUT, eventually, lastReply, messages, sendMessage, shot, withSession } from "./harness.mjs";


const lastUser = (body) => body.messages.filter((m) => m.role === "user").at(-1)?.content;

/** Opens the editor for a new agent, past the template gallery when there is one. */
async function openNewAgentForm(page) {
  await page.getByRole("button", { name: "New agent" }).first().click();
  const form = page.getByRole("heading", { name: "New agent" });
  const gallery = page.getByRole("heading", { name: "Hire an agent" });
  await form.or(gallery).waitFor();
  if (await gallery.isVisible()) await page.getByRole("button", { name: /Start from scratch/ }).click();
  await form.waitFor();
  return page.getByRole("dialog", { name: "New agent" });
}

test("creating and editing an agent", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    const meta = await program.invoke("meta");
    const dialog = await openNewAgentForm(page);
    await dialog.getByLabel("Name").fill("Nova");
    await dialog.getByLabel("Role").fill("Research aide");
    await dialog.getByLabel("Glyph letter or digit").fill("n");
    assert.equal(await dialog.getByLabel("Glyph letter or digit").inputValue(), "N");
    await dialog.getByRole("button", { name: "Colour #3ECF8E" }).click();
    await dialog.getByLabel("Description").fill("Finds and sums up sources");
    await dialog.getByLabel("Instructions").fill("Answer in one short paragraph.");
    await dialog.getByRole("switch", { name: "Terminal" }).click();
    await dialog.getByRole("switch", { name: "Office documents" }).click();
    assert.equal(await dialog.getByLabel("Workspace folder").getAttribute("placeholder"), meta.workspaces_root + "/nova");
    await dialog.getByRole("button", { name: "Hire agent" }).click();
    await dialog.waitFor({ state: "detached" });

    // The new agent is shown, on a new conversation.
    await page.getByRole("button", { name: "Nova", exact: true }).waitFor();
    await page.getByPlaceholder("Message Nova").waitFor();
    await page.getByText("Finds and sums up sources").first().waitFor();
    await page.getByRole("navigation").getByRole("button", { name: /Nova/ }).waitFor();
    const nova = (await program.invoke("agents")).find((a) => a.name === "Nova");
    assert.ok(nova, "the agent was saved");
    assert.deepEqual(
      { role: nova.role, avatar: nova.avatar, color: nova.color, tools: nova.tools, model: nova.model, instructions: nova.instructions },
      { role: "Research aide", avatar: "glyph:N", color: "#3ECF8E", tools: ["files", "web", "terminal"], model: null, instructions: "Answer in one short paragraph." },
    );

    // Its instructions and tools reach the model.
    fake.script({ text: "Hello, I am Nova. I can read your files, search the web and run commands in my workspace." });
    await sendMessage(page, "Who are you?");
    const first = (await fake.waitForChat(1)).body;
    assert.equal(first.messages[0].role, "system");
    assert.match(first.messages[0].content, /^Answer in one short paragraph\.\n\nYou are Nova, an AI agent\./);
    assert.ok(first.tools.some((t) => t.function.name === "run_command"), "the terminal group gives run_command");
    await lastReply(page).getByText("Hello, I am Nova.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.mouse.move(0, 0);
    await shot(page, "agent-light");
    await page.getByRole("radio", { name: "Dark" }).click();
    assert.equal(await page.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked"), "true");
    await page.waitForTimeout(300);
    await shot(page, "agent-dark");
    await page.getByRole("radio", { name: "Light" }).click();

    // Edit: a new role, a pinned model, no web.
    await page.getByRole("button", { name: "Nova", exact: true }).click();
    const edit = page.getByRole("dialog", { name: "Edit Nova" });
    await edit.waitFor();
    assert.equal(await edit.getByLabel("Name").inputValue(), "Nova");
    await edit.getByLabel("Role").fill("Lead researcher");
    await edit.getByRole("button", { name: "Auto" }).click();
    await edit.getByRole("button", { name: /^mock-alpha-8b/ }).click();
    await edit.getByText("Every task uses this model.").waitFor();
    await edit.getByRole("switch", { name: "Web" }).click();
    await edit.getByRole("button", { name: "Save", exact: true }).click();
    await edit.waitFor({ state: "detached" });

    await page.getByText("Always uses mock-alpha-8b").waitFor();
    await page.getByText("Lead researcher").first().waitFor();
    const saved = (await program.invoke("agents")).find((a) => a.id === nova.id);
    assert.equal(saved.role, "Lead researcher");
    assert.deepEqual(saved.model, { provider_id: "open_ai_compat-fake-lab", model: "mock-alpha-8b" });
    assert.deepEqual(saved.tools, ["files", "terminal"]);

    // The pinned model answers from now on.
    fake.script({ text: "Pinned answer." });
    await sendMessage(page, "And now?");
    const second = (await fake.waitForChat(2)).body;
    assert.equal(second.model, "mock-alpha-8b");
    await lastReply(page).getByText("Pinned answer.").waitFor();
    await lastReply(page).getByRole("button", { name: "via mock-alpha-8b" }).waitFor();
  });
});

test("a routine created, paused and run from the details panel", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    const details = page.getByRole("complementary").filter({ has: page.getByText("Routines", { exact: true }) });
    await details.getByText("Give Assistant a recurring task").waitFor();
    await details.getByRole("button", { name: "New routine" }).click();
    await details.getByPlaceholder("Name, e.g. Morning briefing").fill("Daily digest");
    await details.getByPlaceholder(/^What should the agent do each time\?/).fill("Summarise the notes folder.");
    const add = details.getByRole("button", { name: "Add routine" });
    await details.getByRole("combobox").selectOption({ label: "Every few hours" });
    await details.getByRole("spinbutton").fill("2");
    await add.click();

    const row = details.getByRole("listitem").filter({ hasText: "Daily digest" });
    await row.getByText(/^Every 2 hours · next /).waitFor();
    const [routine] = await program.invoke("routines", { agentId: "default" });
    assert.deepEqual({ name: routine.name, prompt: routine.prompt, schedule: routine.schedule, enabled: routine.enabled }, {
      name: "Daily digest",
      prompt: "Summarise the notes folder.",
      schedule: { kind: "interval", minutes: 120 },
      enabled: true,
    });

    await row.hover();
    await row.getByRole("button", { name: "Pause" }).click();
    await row.getByText("Paused", { exact: true }).waitFor();
    assert.equal((await program.invoke("routines", { agentId: "default" }))[0].enabled, false);
    await row.getByRole("button", { name: "Resume" }).waitFor();

    // Run now: the run posts into the routine's own conversation, which opens.
    fake.script({ text: "Digest: nothing new in the notes folder." });
    await row.hover();
    await row.getByRole("button", { name: "Run now" }).click();
    const req = await fake.waitForChat(1);
    assert.equal(lastUser(req.body), "Summarise the notes folder.");
    await messages(page).getByText("Digest: nothing new in the notes folder.").waitFor();
    await messages(page).getByText("Summarise the notes folder.").waitFor();
    await details.getByRole("button", { name: /Daily digest/ }).first().waitFor();
    const chatId = (await program.invoke("routines", { agentId: "default" }))[0].chat_id;
    assert.ok(chatId, "the routine has its conversation");
    await eventually(async () => assert.equal((await program.invoke("routines", { agentId: "default" }))[0].last_status, "ok"));
    assert.equal(await row.getByText("Last run failed").count(), 0);
  });
});
