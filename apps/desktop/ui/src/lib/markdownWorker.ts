import { MarkdownService, type FromWorker, type ToWorker } from "./markdownWire";

// The worker's global scope, as far as it is used here (the page's types are the DOM's).
const scope = self as unknown as { postMessage(m: FromWorker): void; onmessage: ((e: MessageEvent<ToWorker>) => void) | null };
const service = new MarkdownService((m) => scope.postMessage(m));
scope.onmessage = (e) => service.take(e.data);

/** Text of the kinds answers are made of, for the parser's first runs. */
function sample(): string {
  const out: string[] = [];
  for (let n = 1; n <= 12; n++) {
    out.push(
      `## Step ${n}\n\n`,
      `The ${n}th step reads *the file*, checks each entry against the **schema** and writes [what it found](https://example.com/${n}) to \`out/report-${n}.json\`, so that a later run can pick up where this one stopped.\n\n`,
      `- check item ${n} against the list\n- keep the **good** ones\n  1. first\n  2. second\n- write \`${n}.txt\`\n\n`,
      `> A note on ${n}: see ~~the old~~ the new guide at https://example.org/guide.\n\n`,
      "```python\n" + `def step_${n}(rows):\n    return sum(row.value * ${n} for row in rows)\n` + "```\n\n",
      `| name | count | note |\n| :--- | ---: | --- |\n| a${n} | ${n} | *fine* |\n| b${n} | ${n * 2} | \`x\` |\n\n`,
      `- [x] done ${n}\n- [ ] open ${n}\n\n`,
    );
  }
  return out.join("");
}
service.warm(sample(), 6);
