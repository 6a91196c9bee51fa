// Links in an answer and a page that goes away: no click replaces the page
// or cuts the answer it is streaming, and a page that does go mid-answer
// leaves the chat as a Stop leaves it, not with the answer cut off as if whole.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FLOW_TIMEOUT, lastReply, sendMessage, withSession } from "./harness.mjs";

// The program's browser hand-over goes to a recorder, never to a real browser.
function fakeOpener() {
  const dir = mkdtempSync(join(tmpdir(), "plexa-e2e-open-"));
  const log = join(dir, "opened");
  writeFileSync(join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(dir, "xdg-open"), 0o755);
  return {
    env: { PATH: dir + ":" + process.env.PATH },
    opened: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

async function storedMessages(program) {
  const chats = await program.invoke("chats");
  assert.equal(chats.length, 1);
  return program.invoke("messages", { chatId: chats[0].id });
}

test("clicking links in a streaming answer keeps the page and the answer", { timeout: FLOW_TIMEOUT }, async () => {
  const opener = fakeOpener();
  try {
    await withSession({ env: opener.env }, async ({ page, fake, program }) => {
      const gate = fake.hold();
      const web = fake.url + "/elsewhere";
      fake.script({
        pieces: [
          "Links: [relative](/x) [sibling](./x.html) [anchor](#top) [script](javascript:alert(1)) " +
            `[web](${web}) [mail](mailto:someone@example.com) <${web}/auto> `,
          "and then ",
          "the end.",
        ],
        gate: gate.promise,
      });
      await sendMessage(page, "Show me links");
      const req = await fake.waitForChat(1);
      const reply = lastReply(page);
      await reply.getByText("relative").waitFor();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      const address = page.url();
      await page.evaluate(() => {
        window.__keptPage = true;
      });

      for (const name of ["relative", "sibling", "anchor", "script", "web", "mail", `${web}/auto`]) {
        const link = reply.getByText(name, { exact: true });
        await link.click();
        await link.click({ modifiers: ["Control"] });
      }
      // Whatever the clicks started has had its chance to replace the page.
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__keptPage === true), true, "the page was not replaced");
      assert.equal(page.url(), address);
      assert.equal(req.closed, false, "the model's stream was not dropped");
      await page.getByRole("button", { name: "Stop" }).waitFor();

      gate.resolve();
      await reply.getByText("the end.").waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();
      assert.equal(req.aborted ?? false, false);
      const stored = await storedMessages(program);
      assert.equal(stored.length, 2);
      assert.match(stored[1].content, /and then the end\.$/);
      // Only web and mail addresses ever reach the browser.
      for (const opened of opener.opened()) assert.match(opened, /^(https?|mailto):/i, opened);
    });
  } finally {
    opener.remove();
  }
});

test("a page that goes away mid-answer stops the turn as Stop does", { timeout: FLOW_TIMEOUT }, async () => {
  await withSession({}, async ({ page, fake, program }) => {
    const gate = fake.hold();
    fake.script({ pieces: ["The first part ", "and the rest ", "of the answer."], gate: gate.promise });
    await sendMessage(page, "Answer slowly");
    const req = await fake.waitForChat(1);
    await lastReply(page).getByText("The first part").waitFor();

    await page.close();
    // The program drops the model's stream at once, without waiting for it to end.
    await fake.waitForClose(req, 10_000);
    assert.equal(req.aborted, true, "the stream was cut before its end");
    gate.resolve();
    const stored = await storedMessages(program);
    assert.deepEqual(
      stored.map((m) => [m.role, m.content]),
      [["user", "Answer slowly"]],
      "the question stays, no cut answer is kept as if whole",
    );
  });
});
