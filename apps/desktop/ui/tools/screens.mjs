// Takes screenshots of the page served against the fake host, for a person to look at.
// Not part of `npm test`: it needs Debian's chromium. Usage: node tools/screens.mjs [outdir]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "vite";
import { launchChromium } from "../e2e/browser.mjs";

const out = process.argv[2] ?? "screenshots";
mkdirSync(out, { recursive: true });
const server = await createServer({ root: new URL("..", import.meta.url).pathname, mode: "fake", server: { port: 1421, strictPort: true, host: "127.0.0.1" }, logLevel: "error" });
await server.listen();
const browser = await launchChromium();
const url = "http://127.0.0.1:1421/";
try {
  for (const scheme of ["light", "dark"]) {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, colorScheme: scheme });
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto(url);
    await page.getByRole("button", { name: /Atlas/ }).first().click();
    await page.getByText("The entry point is").first().waitFor();
    await page.screenshot({ path: join(out, "agent-" + scheme + ".png") });
    if (scheme === "light") {
      // Open the routing timeline and one tool row of the stored reply.
      await page.getByRole("button", { name: /via/ }).first().click();
      await page.getByRole("button", { name: /Ran/ }).first().click();
      await page.screenshot({ path: join(out, "tool-steps.png") });
      // A live turn that needs an approval.
      await page.getByRole("button", { name: /via/ }).first().click();
      await page.getByPlaceholder("Message Atlas").fill("use a tool please");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Allow", exact: true }).waitFor();
      await page.screenshot({ path: join(out, "approval.png") });
      await page.getByRole("button", { name: "Allow", exact: true }).click();
      await page.getByText("The plan is in").waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(out, "approved.png") });
      // Stop a reply half way, then re-run the last reply on another model.
      await page.getByPlaceholder("Message Atlas").fill("tell me something long");
      await page.keyboard.press("Enter");
      await page.getByText("Here is a short").waitFor();
      await page.getByRole("button", { name: "Stop" }).click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(out, "stopped.png") });
      await page.locator(".msg.assistant").last().hover();
      await page.getByRole("button", { name: /Re-run/ }).click();
      await page.getByRole("button", { name: /gpt-oss/ }).click();
      await page.getByText("word by word").last().waitFor();
      await page.waitForTimeout(1500);
      await page.locator(".msg.assistant").last().hover();
      await page.screenshot({ path: join(out, "rerun.png") });
      await page.getByRole("button", { name: /Connections/ }).click();
      await page.getByRole("heading", { name: "Connections" }).waitFor();
      await page.screenshot({ path: join(out, "connections.png") });
      await page.getByRole("button", { name: /Add connection/ }).click();
      await page.screenshot({ path: join(out, "add-connection.png") });
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "New agent" }).click();
      await page.screenshot({ path: join(out, "editor.png") });
      // Hire an agent, then give it a routine, pause it and run it.
      await page.getByPlaceholder("e.g. Atlas").fill("Zed");
      await page.getByRole("button", { name: "Hire agent" }).click();
      await page.getByRole("button", { name: "New routine" }).click();
      await page.getByPlaceholder("Name, e.g. Morning briefing").fill("Hourly check");
      await page.getByPlaceholder(/What should the agent do/).fill("Check the news");
      await page.locator("select.routine-mode").selectOption("interval");
      await page.getByRole("button", { name: "Add routine" }).click();
      await page.getByText("Every hour").waitFor();
      await page.locator(".routine-row").hover();
      await page.getByRole("button", { name: "Pause" }).click();
      await page.getByText("Paused").waitFor();
      await page.locator(".routine-row").hover();
      await page.getByRole("button", { name: "Run now" }).click();

      await page.getByText("Routine ran: all good.").first().waitFor();
      await page.screenshot({ path: join(out, "routine.png") });
      // Edit the agent from the header; then leave a reply streaming in another chat.
      await page.locator(".conv-agent-name").click();
      await page.getByPlaceholder("What this agent is for").fill("Watches the news");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await page.getByText("Watches the news").first().waitFor();
      await page.getByPlaceholder("Message Zed").fill("summarise the morning");
      await page.keyboard.press("Enter");
      await page.getByText("Here is a short").waitFor();
      await page.getByRole("button", { name: "New conversation" }).first().click();
      await page.getByLabel("New reply").first().waitFor();
      await page.screenshot({ path: join(out, "unread.png") });
      // The switch overrides the system's light scheme; the rail shows collapsed.
      await page.getByRole("radio", { name: "Dark" }).click();
      await page.getByRole("button", { name: "Hide sidebar" }).click();
      await page.getByRole("button", { name: "Atlas" }).click();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(out, "forced-dark-rail.png") });
    }
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
