import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { BLOCK_CHARS, markdownBlocks } from "../lib/markdownBlocks";
import { Prose } from "./MessageView";

const html = (text: string) => renderToStaticMarkup(<Prose text={text} />);

describe("reply markdown", () => {
  it("shows raw HTML as text", () => {
    const out = html('hello <b onclick="x()">bold</b> <script>alert(1)</script>');
    expect(out).not.toContain("<b");
    expect(out).not.toContain("<script");
    expect(out).toContain("bold");
  });
  it("keeps allowed link schemes and empties the rest", () => {
    expect(html("[a](https://x.org) [m](mailto:a@b.c) [r](./rel)")).toMatch(/href="https:\/\/x.org".*href="mailto:a@b.c".*href=".\/rel"/);
    expect(html("[bad](javascript:alert(1))")).toContain('href=""');
    expect(html("![i](data:image/png;base64,AAA)")).not.toContain("data:");
  });
  it("renders the GitHub extensions", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n~one~ ~~two~~\n\n- [x] done\n\nwww.example.com\n\nnote[^1]\n\n[^1]: foot");
    expect(out).toContain("<table>");
    expect(out.match(/<del>/g)).toHaveLength(2);
    expect(out).toContain('type="checkbox"');
    expect(out).toContain('href="http://www.example.com"');
    expect(out).toContain("footnote");
  });
});

describe("reply markdown in pieces", () => {
  const rendered = new Map<string, string>();
  const whole = (text: string) => {
    let out = rendered.get(text);
    if (out === undefined) rendered.set(text, (out = renderToStaticMarkup(<Markdown remarkPlugins={[remarkGfm]}>{text}</Markdown>)));
    return out;
  };
  // Every possible cut, so that each is checked.
  const pieces = (text: string) => markdownBlocks(text, 0).map(whole).join("\n");
  const reply = [
    "# Plan\n\nFirst a paragraph with **bold**, `code` and a [link](https://x.org).\nIt goes on.\n\n",
    "- one\n- two\n\n- three, now loose\n\n  still three\n\nAfter the list.\n\n",
    "1. first\n2. second\n\n3) other\n\n",
    "```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\nBetween fences.\n\n",
    "~~~~\ncode\n```\n\nnot closed by backticks\n~~~~\n\n",
    "> quoted\n\n> again\nlazy\n\nText.\n\n",
    "    indented code\n\n    more code\nText after.\n\n",
    "| a | b |\n|---|---|\n| 1 | 2 |\n\nx | y\n--|--\n3 | 4\n\n",
    "Title\n===\n\n---\n\n***\n\n___\n\n",
    "- item\n\n  ```sh\n  ls\n\nlater\n  ```\n\nEnd.\n",
  ].join("");
  const cases: { name: string; text: string }[] = [
    { name: "a reply with most block kinds", text: reply },
    { name: "reference definitions", text: "see [x] and [y][]\n\npara\n\n[x]: https://a.org\n[y]: https://b.org" },
    { name: "footnotes", text: "note[^1]\n\nmore\n\n[^1]: the foot\n\nafter" },
    { name: "raw HTML over blank lines", text: "a\n\n<pre>\n\nb\n\n</pre>\n\nc\n\n<!--\n\nd\n\n-->\n\ne" },
    { name: "windows line ends", text: "a\r\n\r\nb\r\n\r\n- c\r\n\r\nd\r\n" },
    { name: "a fence on a line with a code span", text: "``` `x` ```\n\nnext\n\n```\nopen\n\nstill code" },
  ];
  for (const c of cases) {
    it(c.name + ": every prefix renders as the whole", () => {
      // Streaming shows every prefix; the pieces must agree at each of them.
      // Cuts depend on line starts, so every prefix that ends at or just
      // after one is tried, and a sample of the others.
      const t = c.text;
      for (let n = 1; n <= t.length; n++) {
        if (t[n - 1] !== "\n" && t[n - 2] !== "\n" && t[n - 3] !== "\n" && n % 11 !== 0) continue;
        expect(pieces(t.slice(0, n)), JSON.stringify(t.slice(0, n))).toBe(whole(t.slice(0, n)));
      }
      expect(pieces(c.text)).toBe(whole(c.text));
    }, 30_000);
  }
  it("cuts a long plain reply into pieces of a least length", () => {
    const plain = Array.from({ length: 50 }, (_, i) => "Paragraph " + i + " of the answer.").join("\n\n");
    expect(markdownBlocks(plain, 0)).toHaveLength(50);
    const long = Array.from({ length: 100 }, (_, i) => "Paragraph " + i + " of the answer. ".repeat(10)).join("\n\n");
    const blocks = markdownBlocks(long);
    expect(blocks.join("")).toBe(long);
    expect(blocks.length).toBeGreaterThan(10);
    expect(blocks.slice(0, -1).every((b) => b.length >= BLOCK_CHARS)).toBe(true);
    expect(markdownBlocks(reply, 0).join("")).toBe(reply);
  });
});

describe("a reply while it streams", () => {
  it("renders every prefix as it does once it has stopped", () => {
    const paras = Array.from({ length: 12 }, (_, i) =>
      i % 4 === 3 ? "```js\nconst step" + i + " = 1;\n\nrun(step" + i + ");\n```" : ("Step " + i + " keeps the **result** in `out/" + i + "`. ").repeat(3),
    );
    const text = paras.join("\n\n");
    expect(markdownBlocks(text).length).toBeGreaterThan(1);
    // Pieces render side by side without the line end the whole text puts
    // between its blocks, which shows nowhere.
    const shown = (out: string) => out.replace(/>\n</g, "><");
    for (let n = 1; n <= text.length; n += 7) {
      const streaming = renderToStaticMarkup(<Prose text={text.slice(0, n)} caret />).replace("prose-chat caret", "prose-chat");
      expect(shown(streaming), JSON.stringify(text.slice(0, n))).toBe(shown(html(text.slice(0, n))));
    }
  }, 30_000);
});

describe("a long answer at once", () => {
  it("parses its last pieces in the first render and shows all its text", () => {
    const paras = Array.from({ length: 120 }, (_, i) => ("Step " + i + " keeps the **result " + i + "** for later. ").repeat(4));
    const text = paras.join("\n\n");
    const out = renderToStaticMarkup(<Prose text={text} />);
    const pending = out.match(/class="md-pending"/g)?.length ?? 0;
    expect(pending).toBeGreaterThan(0);
    expect(out).toContain("<strong>result 119</strong>");
    for (let i = 0; i < 120; i++) expect(out).toContain("result " + i);
    // An answer of ordinary length is parsed whole.
    expect(renderToStaticMarkup(<Prose text={paras.slice(0, 20).join("\n\n")} />)).not.toContain("md-pending");
  });
});
