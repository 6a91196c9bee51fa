// What a streamed reply costs the page, and a conversation longer than the
// page renders at once: a piece of a reply renders the reply's own row and no
// other; a long chat opens at its newest messages with every older one
// reachable by scrolling, holds still while a reply streams below the reader,
// and follows the reply when the reader is at the bottom.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLOW_TIMEOUT, lastReply, messages, sendMessage, withSession } from "./harness.mjs";

// Stands in for React's developer tools hook, which React calls after every
// commit: it writes down which message rows' components ran in each commit.
const RENDER_PROBE = `(() => {
  let seen = new Set();
  window.__rowRenders = null;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true, isDisabled: false, renderers: new Map(),
    inject() { return 1; },
    onScheduleFiberRoot() {}, onPostCommitFiberRoot() {}, onCommitFiberUnmount() {}, setStrictMode() {}, checkDCE() {},
    onCommitFiberRoot(id, root) {
      const now = new Set();
      const rendered = new Set();
      const todo = [root.current];
      while (todo.length) {
        const f = todo.pop();
        if (f.child) todo.push(f.child);
        if (f.sibling) todo.push(f.sibling);
        if (f.tag !== 0 && f.tag !== 15) continue;
        now.add(f);
        // A component ran in this commit when it did work and is not the very
        // fiber of the last commit (a subtree that was skipped keeps those).
        if (!(f.flags & 1) || seen.has(f)) continue;
        let host = f.child;
        while (host && host.tag !== 5) host = host.child;
        if (host && host.stateNode.classList && host.stateNode.classList.contains("msg")) rendered.add(host.stateNode);
      }
      seen = now;
      if (window.__rowRenders && rendered.size) {
        const all = [...document.querySelectorAll(".conversation .messages .msg")];
        window.__rowRenders.push([...rendered].map((el) => all.indexOf(el)));
      }
    },
  };
})();`;

test("a streamed piece renders only the reply it belongs to", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    await page.addInitScript(RENDER_PROBE);
    await page.reload();
    await page.getByPlaceholder(/^Message /).waitFor();
    fake.script({ text: "The **first** answer." }, { text: "The second answer, with `code`." });
    for (const [q, a] of [["One?", "first"], ["Two?", "code"]]) {
      await sendMessage(page, q);
      await lastReply(page).getByText(a).waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();
    }
    const pieces = Array.from({ length: 24 }, (_, i) => "piece" + i + (i % 8 === 7 ? "\n\n" : " "));
    fake.script({ pieces, delayMs: 40 });
    await sendMessage(page, "Three?");
    await lastReply(page).getByText(/piece1\b/).waitFor();
    await page.evaluate(() => (window.__rowRenders = []));
    await lastReply(page).getByText("piece23").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    const renders = await page.evaluate(() => window.__rowRenders);
    const rows = await messages(page).locator(".msg").count();
    assert.equal(rows, 6);
    assert.ok(renders.length >= 3, "the reply rendered as it streamed: " + JSON.stringify(renders));
    assert.deepEqual([...new Set(renders.flat())], [rows - 1], "only the streaming reply's row rendered: " + JSON.stringify(renders));
  });
});

test("a long conversation opens at its end, scrolls back to its start and holds still while a reply streams", { timeout: FLOW_TIMEOUT * 2 }, async () => {
  await withSession({}, async ({ page, fake }) => {
    const details = page.getByRole("complementary").filter({ has: page.getByText("Conversations", { exact: true }) });
    const turns = 20;
    for (let i = 0; i < turns; i++) fake.script({ text: "Answer " + i + ".\n\nA second paragraph so that each answer takes some room on the screen." });
    for (let i = 0; i < turns; i++) {
      await sendMessage(page, "Question " + i);
      await lastReply(page).getByText("Answer " + i + ".").waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();
    }
    // Open it afresh: away to a new conversation and back.
    await details.getByRole("button", { name: "New conversation" }).click();
    await messages(page).locator(".msg").first().waitFor({ state: "detached" });
    await details.getByRole("button", { name: /Question 0/ }).click();
    const box = messages(page);
    await box.getByText("Answer " + (turns - 1) + ".").waitFor();
    const shown = await box.locator(".msg").count();
    assert.ok(shown < turns * 2, "only the newest rows render at first: " + shown);
    const inView = async (text) =>
      page.evaluate((t) => {
        const b = document.querySelector(".conversation .messages").getBoundingClientRect();
        const el = [...document.querySelectorAll(".conversation .messages .msg")].find((m) => m.textContent.includes(t));
        if (!el) return false;
        const r = el.getBoundingClientRect();
        return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
      }, text);
    assert.ok(await inView("Answer " + (turns - 1) + "."), "the newest answer is in view");

    // Scrolling up reaches the very first message.
    for (let i = 0; i < 60 && !(await box.getByText("Question 0", { exact: true }).count()); i++) {
      await box.evaluate((el) => (el.scrollTop = 0));
      await page.waitForTimeout(50);
    }
    await box.getByText("Question 0", { exact: true }).waitFor();
    assert.equal(await box.locator(".msg").count(), turns * 2);

    // The reader stays in the middle while a reply streams below.
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.waitForTimeout(100);
    const anchor = () =>
      page.evaluate(() => {
        const b = document.querySelector(".conversation .messages").getBoundingClientRect();
        const el = [...document.querySelectorAll(".conversation .messages .msg")].find((m) => m.getBoundingClientRect().top >= b.top);
        return [el.textContent.slice(0, 40), Math.round(el.getBoundingClientRect().top)];
      });
    const before = await anchor();
    const gate = fake.hold();
    const long = Array.from({ length: 60 }, (_, i) => "word" + i + (i % 10 === 9 ? "\n\n" : " "));
    fake.script({ pieces: long, delayMs: 20, gate: gate.promise });
    // Sending from the middle: the composer stays where it is.
    await sendMessage(page, "A last question");
    await box.getByText("word0").waitFor();
    gate.resolve();
    await box.getByText("word59").waitFor();
    assert.deepEqual(await anchor(), before, "what the reader looks at did not move");

    // At the bottom, the view follows the reply as it grows.
    fake.script({ pieces: long.map((w) => w.replace("word", "more")), delayMs: 30 });
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForTimeout(100);
    await sendMessage(page, "And one more");
    await box.getByText("more59").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.waitForTimeout(100);
    assert.ok(await inView("more59"), "the end of the reply is in view");
  });
});
