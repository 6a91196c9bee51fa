// What a streamed reply costs the page, and a conversation longer than the
// page renders at once: a piece of a reply renders the reply's own row and no
// other; a long chat opens at its newest messages with every older one
// reachable by scrolling, holds still while a reply streams below the reader,
// and follows the reply when the reader is at the bottom.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLOW_TIMEOUT, lastReply, messages, sendMessage, withSession } from "./harness.mjs";

// Whether the message row holding t lies wholly inside the conversation's view (run in the page).
const ROW_IN_VIEW = (t) => {
  const b = document.querySelector(".conversation .messages").getBoundingClientRect();
  const el = [...document.querySelectorAll(".conversation .messages .msg")].find((m) => m.textContent.includes(t));
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
};

function inView(page, text) {
  return page.evaluate(ROW_IN_VIEW, text);
}

async function waitInView(page, text) {
  await page.waitForFunction(ROW_IN_VIEW, text);
}

// The conversation's rows, and the paragraphs of its answers.
const ROWS = ".conversation .messages .msg";
const PARAGRAPHS = ".conversation .msg.assistant p";

/** The first element of `selector` (a message by default) whose top is in view, its text's start, and where that top is. */
function anchor(page, selector = ROWS, chars = 40) {
  return page.evaluate(([sel, n]) => {
    const b = document.querySelector(".conversation .messages").getBoundingClientRect();
    const el = [...document.querySelectorAll(sel)].find((m) => m.getBoundingClientRect().top >= b.top);
    return [el.textContent.slice(0, n), Math.round(el.getBoundingClientRect().top)];
  }, [selector, chars]);
}

/** Where the element that anchor named by `text` stands now, or null when it is no longer drawn. */
function topOf(page, text, selector = ROWS, chars = 40) {
  return page.evaluate(([t, sel, n]) => {
    const el = [...document.querySelectorAll(sel)].find((m) => m.textContent.slice(0, n) === t);
    return el ? Math.round(el.getBoundingClientRect().top) : null;
  }, [text, selector, chars]);
}

/** Waits until the view's scroll position and rows have held still for a few frames. */
async function settled(page) {
  await page.evaluate(async () => {
    const box = document.querySelector(".conversation .messages");
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const state = () => box.scrollTop + ":" + box.scrollHeight + ":" + box.querySelectorAll(".msg").length;
    let last = state();
    for (let still = 0, n = 0; still < 4 && n < 300; n++) {
      await frame();
      const now = state();
      still = now === last ? still + 1 : 0;
      last = now;
    }
  });
}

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
    await settled(page);
    const shown = await box.locator(".msg").count();
    assert.ok(shown < turns * 2, "only the newest rows render at first: " + shown);
    assert.ok(await inView(page, "Answer " + (turns - 1) + "."), "the newest answer is in view");

    // Scrolling up reaches the very first message.
    await box.evaluate((el) => (el.scrollTop = 0));
    await waitInView(page, "Question 0");

    // Sending from the middle brings the view to the new message; the reader
    // who then scrolls up stays where they are while the reply streams below.
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await settled(page);
    const gate = fake.hold();
    const long = Array.from({ length: 60 }, (_, i) => "word" + i + (i % 10 === 9 ? "\n\n" : " "));
    fake.script({ pieces: long, delayMs: 20, gate: gate.promise });
    await sendMessage(page, "A last question");
    await box.getByText("word0").waitFor();
    await waitInView(page, "A last question");
    await page.mouse.move(640, 300);
    await page.mouse.wheel(0, -500);
    await settled(page);
    const before = await anchor(page);
    gate.resolve();
    await lastReply(page).getByText("word59").waitFor({ state: "attached" });
    await settled(page);
    assert.deepEqual(await anchor(page), before, "what the reader looks at did not move");

    // A reader who leaves the bottom by a key, by less than a screen, stays
    // there too: the list tells the reader's move from the engine's by the key.
    const keyGate = fake.hold();
    fake.script({ pieces: long.map((w) => w.replace("word", "key")), delayMs: 20, gate: keyGate.promise });
    await sendMessage(page, "A question left by the keys");
    await box.getByText("key0").waitFor();
    await waitInView(page, "A question left by the keys");
    // The press that takes the focus from the composer counts as the
    // reader's hand for a while: let it pass, so that only the key tells.
    await box.getByText("A question left by the keys").click();
    await page.waitForTimeout(1200);
    const left = await fromBottom(page);
    await page.keyboard.press("PageUp");
    await settled(page);
    const moved = (await fromBottom(page)) - left;
    assert.ok(moved > 100 && moved < (await box.evaluate((el) => el.clientHeight)), "the key moved the view up by less than a screen: " + moved + " px");
    const byKey = await anchor(page);
    keyGate.resolve();
    await lastReply(page).getByText("key59").waitFor({ state: "attached" });
    await settled(page);
    assert.deepEqual(await anchor(page), byKey, "what the reader went to by the key did not move");

    // At the bottom, the view follows the reply as it grows.
    fake.script({ pieces: long.map((w) => w.replace("word", "more")), delayMs: 30 });
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await settled(page);
    await sendMessage(page, "And one more");
    await box.getByText("more59").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await settled(page);
    assert.ok(await inView(page, "more59"), "the end of the reply is in view");
  });
});

// A stored chat longer than a page ever draws at once, as the host answers
// its `messages`: questions and answers of uneven length.
function storedChat(count) {
  const base = Date.now() - count * 20_000;
  return Array.from({ length: count }, (_, i) => {
    const n = Math.floor(i / 2);
    const content =
      i % 2 === 0
        ? "Question " + n + "."
        : "Answer " + n + ". " + Array.from({ length: 1 + (n % 5) }, () => "A paragraph that takes some room, as answers do, and wraps onto a second line in a column of this width.").join("\n\n");
    return { id: i + 1, role: i % 2 === 0 ? "user" : "assistant", content, images: [], model: null, route: null, steps: [], created_at: base + i * 20_000 };
  });
}

/** How far the view's bottom is above the end of the conversation. */
function fromBottom(page) {
  return messages(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
}

/**
 * Starts a chat ("Begin here"), then opens it from a fresh page load with the
 * host answering `stored` for its messages.
 */
async function openStored({ page, fake, program }, stored) {
  const details = page.getByRole("complementary").filter({ has: page.getByText("Conversations", { exact: true }) });
  fake.script({ text: "The first answer." });
  await sendMessage(page, "Begin here");
  await lastReply(page).getByText("The first answer.").waitFor();
  await page.getByRole("button", { name: "Send" }).waitFor();
  const [chat] = await program.invoke("chats");
  await page.route("**/__invoke*", (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === "messages" && body.payload?.chatId === chat.id) return route.fulfill({ json: { ok: stored } });
    return route.continue();
  });
  // A page load that has not streamed into the chat shows what the host stored.
  await page.reload();
  await page.getByPlaceholder(/^Message /).waitFor();
  await details.getByRole("button", { name: "New conversation" }).click();
  await messages(page).locator(".msg").first().waitFor({ state: "detached" });
  await details.getByRole("button", { name: /Begin here/ }).click();
}

test("a chat of two thousand messages opens at its end and its first message is reached by the scroll bar and the wheel without a jump", { timeout: FLOW_TIMEOUT * 2 }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    const count = 2000;
    await openStored({ page, fake, program }, storedChat(count));

    // It opens at its newest message, drawing a few rows, with a scroll bar for all of them.
    const box = messages(page);
    await waitInView(page, "Answer " + (count / 2 - 1) + ".");
    await settled(page);
    assert.ok((await fromBottom(page)) < 2, "the view sits at the bottom");
    const drawn = await box.locator(".msg").count();
    assert.ok(drawn < 40, "only the rows near the view are drawn: " + drawn);
    const height = await box.evaluate((el) => el.scrollHeight);
    assert.ok(height > count * 40, "the scroll bar spans the whole chat: " + height + " px");

    // Dragging the scroll bar's thumb from the bottom to the top (headless
    // Chromium draws no scroll bar to grab: the drag's jumps are written as
    // it would make them, a frame apart) shows the first message.
    await box.evaluate(async (el) => {
      for (let i = 7; i >= 0; i--) {
        el.scrollTop = (el.scrollHeight * i) / 8;
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
    });
    await waitInView(page, "Question 0.");
    const b = await box.boundingBox();

    // Scrolling back with the wheel through rows never drawn before: what is
    // in view moves by what the wheel asked, every step, up to the first message.
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight / 25));
    await settled(page);
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    for (let step = 0; !(await inView(page, "Question 0.")); step++) {
      assert.ok(step < 200, "the wheel reached the first message");
      const [text, top] = await anchor(page);
      const atTop = await box.evaluate((el) => el.scrollTop);
      await page.mouse.wheel(0, -400);
      await settled(page);
      const moved = await topOf(page, text);
      const expected = Math.min(400, atTop);
      assert.ok(moved !== null && Math.abs(moved - top - expected) <= 2, `step ${step}: "${text}" moved ${moved === null ? "out of the page" : moved - top} px for a wheel of ${expected} px`);
    }

    // Sending while scrolled up brings the view to the new message, and the
    // view then follows the reply to its end.
    const paragraphs = Array.from({ length: 300 }, (_, i) => "Paragraph " + i + " of the reply.\n\n");
    fake.script({ pieces: paragraphs, delayMs: 2 });
    // The scrolls the view saw, to tell from a failure which one left the bottom.
    await box.evaluate((el) => {
      const seen = (window.__scrolls = []);
      el.addEventListener("scroll", () => seen.push([Math.round(performance.now()), Math.round(el.scrollTop), el.scrollHeight, el.clientHeight]));
    });
    await sendMessage(page, "A question from the top");
    await waitInView(page, "A question from the top");
    await lastReply(page).getByText("Paragraph 299 of the reply.").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await settled(page);
    const left = await fromBottom(page);
    const scrolls = left < 2 ? [] : await page.evaluate(() => window.__scrolls.slice(-16));
    assert.ok(left < 2, "the view followed the reply to its end: it stopped " + left + " px above it; its last scrolls [ms, top, height, view]: " + JSON.stringify(scrolls));
  });
});

test("a long stored answer is scrolled back through by the wheel without a jump", { timeout: FLOW_TIMEOUT * 2 }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    // An answer far longer than the view, opened at once: the page parses it
    // a step at a time and draws it in parts it may skip out of view.
    const answer = Array.from({ length: 3000 }, (_, i) => "Paragraph " + i + ": the step checks **entry " + i + "** and keeps `out/" + i + ".json`.").join("\n\n");
    const now = Date.now();
    const stored = [
      { id: 1, role: "user", content: "Begin here", images: [], model: null, route: null, steps: [], created_at: now - 1000 },
      { id: 2, role: "assistant", content: answer, images: [], model: null, route: null, steps: [], created_at: now },
    ];
    await openStored({ page, fake, program }, stored);
    await lastReply(page).getByText("Paragraph 2999:").waitFor();
    await page.waitForFunction(() => !document.querySelector(".conversation .md-pending"));
    await settled(page);

    // From the bottom, every wheel step moves the paragraph in view by what
    // the wheel asked, through parts of the answer that were never in view.
    const box = messages(page);
    const b = await box.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    for (let step = 0; step < 40; step++) {
      const [text, top] = await anchor(page, PARAGRAPHS, 16);
      await page.mouse.wheel(0, -400);
      await settled(page);
      const moved = await topOf(page, text, PARAGRAPHS, 16);
      assert.ok(moved !== null && Math.abs(moved - top - 400) <= 2, `step ${step}: "${text}" moved ${moved === null ? "out of the page" : moved - top} px for a wheel of 400 px`);
    }
  });
});

test("the view keeps following the bottom when the engine moves it because the conversation shrank", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake }) => {
    fake.script({ text: "A short answer." });
    await sendMessage(page, "Shrink?");
    await lastReply(page).getByText("A short answer.").waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor();
    // Something in the last row grows far past the view, and the view follows it.
    await page.evaluate(() => {
      const rows = document.querySelectorAll(".conversation .messages .message-row");
      const tall = document.createElement("div");
      tall.id = "tall";
      tall.style.height = "2000px";
      rows[rows.length - 1].append(tall);
    });
    await settled(page);
    assert.ok((await fromBottom(page)) < 2, "the view followed what grew");
    // It shrinks: once the list has laid out its new height, the engine pulls
    // the view up to the new end, and reports that scroll only in the next
    // frame. More comes in between, as the words of an answer do.
    await page.evaluate(() => {
      const column = document.querySelector(".conversation .messages .message-column");
      const tall = document.getElementById("tall");
      const was = column.offsetHeight;
      const ro = new ResizeObserver(() => {
        if (column.offsetHeight >= was) return;
        ro.disconnect();
        setTimeout(() => {
          const more = document.createElement("div");
          more.style.height = "300px";
          tall.after(more);
        });
      });
      ro.observe(column);
      tall.style.height = "400px";
    });
    await settled(page);
    const left = await fromBottom(page);
    assert.ok(left < 2, "the view went on following: it stopped " + left + " px above the end");
  });
});
