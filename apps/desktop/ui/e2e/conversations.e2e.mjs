// Several conversations of one agent: a new one while a reply still streams,
// the unread dot when that reply lands elsewhere, and switching back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLOW_TIMEOUT, lastReply, messages, sendMessage, withSession } from "./harness.mjs";


test("a new conversation, and switching between conversations with the unread dot", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    const details = page.getByRole("complementary").filter({ has: page.getByText("Conversations", { exact: true }) });
    const gate = fake.hold();
    fake.script({ pieces: ["Working on ", "the first topic, ", "all done."], gate: gate.promise }, { text: "Second reply." });

    await sendMessage(page, "First topic");
    await lastReply(page).getByText("Working on").waitFor();
    const firstRow = details.getByRole("button", { name: /First topic/ });
    await firstRow.waitFor();

    // A new conversation while the first reply is still streaming.
    await details.getByRole("button", { name: "New conversation" }).click();
    await page.getByText("Routes every message to the best enabled model.").first().waitFor();
    assert.equal(await messages(page).getByText("Working on").count(), 0, "the new conversation starts empty");
    await page.getByRole("button", { name: "Send" }).waitFor();
    await sendMessage(page, "Second topic");
    await lastReply(page).getByText("Second reply.").waitFor();
    const secondRow = details.getByRole("button", { name: /Second topic/ });
    await secondRow.waitFor();
    assert.equal(await page.getByLabel("New reply").count(), 0);

    // The first reply ends while its conversation is not open: it is marked unread.
    gate.resolve();
    await firstRow.getByLabel("New reply").waitFor();
    const agentRow = page.getByRole("navigation").getByRole("button", { name: /^Assistant/ });
    await agentRow.getByLabel("New reply").waitFor();
    assert.equal(await messages(page).getByText("all done.").count(), 0, "the open conversation is untouched");

    // Opening it shows the whole reply and clears the dot.
    await firstRow.click();
    await lastReply(page).getByText("all done.").waitFor();
    await messages(page).getByText("First topic", { exact: true }).waitFor();
    assert.equal(await messages(page).getByText("Second reply.").count(), 0);
    await page.getByLabel("New reply").first().waitFor({ state: "detached" });
    assert.equal(await page.getByLabel("New reply").count(), 0);

    // And back to the second one.
    await secondRow.click();
    await lastReply(page).getByText("Second reply.").waitFor();
    assert.equal(await messages(page).getByText("all done.").count(), 0);

    // Each conversation's history went to the model on its own.
    const [first, second] = fake.chats().map((r) => r.body.messages.filter((m) => m.role !== "system").map((m) => m.content));
    assert.deepEqual(first, ["First topic"]);
    assert.deepEqual(second, ["Second topic"]);
  });
});
