// Chatting through the real program: a streamed reply with its routing line,
// tool calls that need approval, stopping a reply and re-running it on
// another model.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { FLOW_TIMEOUT, lastReply, messages, sendMessage, shot, withSession } from "./harness.mjs";


const lastUser = (body) => body.messages.filter((m) => m.role === "user").at(-1)?.content;

test("a reply streams in with its routing line", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    const gate = fake.hold();
    fake.script({ pieces: ["Hello ", "there, ", "this is **the fake** ", "model ", "speaking."], gate: gate.promise });
    await sendMessage(page, "Say hello");

    const req = await fake.waitForChat(1);
    assert.equal(lastUser(req.body), "Say hello");
    assert.equal(req.body.stream, true);
    assert.deepEqual(req.body.stream_options, { include_usage: true });
    assert.ok(fake.models.includes(req.body.model), "routed to one of the server's models: " + req.body.model);
    assert.ok(req.body.tools.some((t) => t.function.name === "write_file"), "the agent's file tools are offered");

    // Half way: the first words show, the routing line says who is working, Stop replaces Send.
    const reply = lastReply(page);
    await reply.getByText("Hello").waitFor();
    await reply.getByRole("button", { name: "working with " + req.body.model }).waitFor();
    await page.getByRole("button", { name: "Stop" }).waitFor();
    assert.equal(await reply.getByText("speaking.").count(), 0);

    gate.resolve();
    await reply.getByText("speaking.").waitFor();
    assert.equal(await reply.locator("strong", { hasText: "the fake" }).count(), 1, "the reply is rendered as Markdown");
    const route = reply.getByRole("button", { name: "via " + req.body.model });
    await route.waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();

    // The timeline behind the routing line.
    await route.click();
    const timeline = reply.getByRole("list");
    await timeline.getByText("Classified & routed").waitFor();
    await timeline.getByText("Answered").waitFor();
    await timeline.getByText(/first words after .* · 5 tokens/).waitFor();

    // The sidebar shows the reply as the agent's preview, the details panel the new conversation.
    await page.getByRole("navigation").getByText(/this is \*\*the fake\*\* model speaking/).waitFor();
    await page.getByRole("complementary").getByRole("button", { name: /^Say hello/ }).waitFor();
  });
});

test("a tool call that needs approval: allow, then deny", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    fake.script(
      { text: "I'll write the plan.", toolCalls: [{ name: "write_file", args: { path: "notes/plan.md", content: "# Plan\n\n1. Ship it\n" } }] },
      { text: "Saved the plan to notes/plan.md." },
    );
    await sendMessage(page, "Write a plan");

    const reply = lastReply(page);
    await reply.getByText("Wants to write").waitFor();
    await reply.getByRole("button", { name: "Always allow write file" }).waitFor();
    await page.getByRole("navigation").getByText("Needs your approval").waitFor();
    await shot(page, "tool-approval");
    assert.equal(fake.chats().length, 1, "nothing runs before the answer");
    assert.equal(existsSync(join(program.home, "Agents/assistant/notes/plan.md")), false);

    await reply.getByRole("button", { name: "Allow", exact: true }).click();
    await reply.getByText("Saved the plan to notes/plan.md.").waitFor();
    await reply.getByRole("button", { name: /^Wrote notes\/plan\.md/ }).waitFor();
    await reply.getByRole("button", { name: /plan\.md/, includeHidden: false }).first().waitFor();
    assert.equal(readFileSync(join(program.home, "Agents/assistant/notes/plan.md"), "utf8"), "# Plan\n\n1. Ship it\n");

    // The second request carries the call and its result back to the model.
    const second = (await fake.waitForChat(2)).body;
    const asked = second.messages.find((m) => m.role === "assistant" && m.tool_calls);
    assert.equal(asked.tool_calls.length, 1);
    const call = asked.tool_calls[0];
    assert.equal(call.type, "function");
    assert.equal(call.function.name, "write_file");
    assert.deepEqual(JSON.parse(call.function.arguments), { path: "notes/plan.md", content: "# Plan\n\n1. Ship it\n" });
    const result = second.messages.find((m) => m.role === "tool");
    assert.equal(result.tool_call_id, call.id);
    assert.match(result.content, /notes\/plan\.md/);
    assert.doesNotMatch(result.content, /^Not run/);

    // Open the step: its input and output show; this is the screenshot of a reply with tool steps.
    await reply.getByRole("button", { name: /^Wrote notes\/plan\.md/ }).click();
    await reply.getByText('"path": "notes/plan.md"').waitFor();
    await shot(page, "tool-steps");

    // Another turn: this time the user says no.
    fake.script(
      { toolCalls: [{ name: "write_file", args: { path: "notes/secret.md", content: "nope" } }] },
      { text: "Understood, I left it alone." },
    );
    await sendMessage(page, "Now write a secret");
    const denied = lastReply(page);
    await denied.getByText("Wants to write").waitFor();
    await denied.getByRole("button", { name: "Deny" }).click();
    await denied.getByText("Understood, I left it alone.").waitFor();
    await denied.getByText("Declined").waitFor();
    const fourth = (await fake.waitForChat(4)).body;
    const refused = fourth.messages.filter((m) => m.role === "tool").at(-1);
    assert.equal(refused.content, "Not run: the user declined to run this.");
    assert.equal(existsSync(join(program.home, "Agents/assistant/notes/secret.md")), false);
  });
});

test("stopping a streaming reply", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    const long = Array.from({ length: 120 }, (_, i) => "word" + i).join(" ");
    fake.script({ text: long, delayMs: 60 });
    await sendMessage(page, "Tell me something long");
    const reply = lastReply(page);
    await reply.getByText(/word3\b/).waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();

    // The program drops the model's stream; what came so far stays and nothing more arrives.
    const req = fake.chats()[0];
    await fake.waitForClose(req, 5_000);
    assert.equal(req.aborted, true, "the stream was cut before its end");
    const text = await reply.innerText();
    await page.waitForTimeout(600);
    assert.equal(await reply.innerText(), text);
    assert.equal(await reply.getByText("word119").count(), 0);

    // The next turn gets its own reply, with none of the stopped one's words.
    fake.script({ text: "Short answer." });
    await sendMessage(page, "Then keep it short");
    const next = lastReply(page);
    await next.getByText("Short answer.").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    assert.equal(await next.getByText(/word\d/).count(), 0);
  });
});

test("re-running a reply on another model", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    fake.script({ text: "First answer." }, { text: "Second opinion." });
    await sendMessage(page, "Which is better?");
    await lastReply(page).getByText("First answer.").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    const first = (await fake.waitForChat(1)).body;
    const other = fake.models.find((m) => m !== first.model);

    const reply = lastReply(page);
    await reply.hover();
    await reply.getByRole("button", { name: "Re-run" }).click();
    // Pick-only: both models, no Auto entry.
    await page.getByRole("button", { name: new RegExp("^" + first.model) }).waitFor();
    assert.equal(await page.getByRole("button", { name: /Pick the best enabled model/ }).count(), 0);
    await page.getByRole("button", { name: new RegExp("^" + other) }).click();

    const second = (await fake.waitForChat(2)).body;
    assert.equal(second.model, other);
    assert.deepEqual(second.messages.slice(1), first.messages.slice(1), "the same history goes to the other model");
    const rerun = lastReply(page);
    await rerun.getByText("Second opinion.").waitFor();
    await rerun.getByRole("button", { name: "via " + other }).waitFor();
    assert.equal(await messages(page).getByText("First answer.").count(), 0, "the re-run replaces the old reply");
    assert.equal(await messages(page).locator(".msg.assistant").count(), 1);
  });
});
