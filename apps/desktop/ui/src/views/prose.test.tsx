import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { MarkdownStream, markdownPieces, type MarkdownView } from "../lib/markdownBlocks";
import { Decoder, MarkdownService, type FromWorker } from "../lib/markdownWire";
import { Prose } from "./MessageView";
import { MarkdownPieces, onLinkClick, partsOf } from "./StreamedMarkdown";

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

/**
 * The markup without the boxes that hold the parts of a long reply, and with
 * the row groups that a table's rows are drawn in joined again into one.
 */
function unwrapParts(markup: string): string {
  return unwrapBoxes(markup).replace(/<tbody class="md-rows" data-shown="">/g, "<tbody>").replace(/<\/tbody><tbody>/g, "");
}
function unwrapBoxes(markup: string): string {
  const open = /<(div|span) class="md-(?:part(?: lead)?(?: growing| kept)?|lines)"(?: data-shown="")?(?: style="[^"]*")?>/g;
  let out = "";
  let from = 0;
  for (let m; (m = open.exec(markup)); ) {
    out += markup.slice(from, m.index);
    // The part's own closing tag: the first one that leaves its depth.
    const tags = new RegExp("<" + m[1] + "\\b|</" + m[1] + ">", "g");
    tags.lastIndex = open.lastIndex;
    let depth = 1;
    let t: RegExpExecArray | null = null;
    while (depth > 0 && (t = tags.exec(markup))) depth += t[0].startsWith("</") ? -1 : 1;
    expect(t, "a part is closed").not.toBeNull();
    out += unwrapBoxes(markup.slice(open.lastIndex, t!.index));
    from = open.lastIndex = t!.index + t![0].length;
  }
  return out + markup.slice(from);
}

describe("reply markdown as it streams", () => {
  const rendered = new Map<string, string>();
  const whole = (text: string) => {
    let out = rendered.get(text);
    if (out === undefined) rendered.set(text, (out = renderToStaticMarkup(<Markdown remarkPlugins={[remarkGfm]}>{text}</Markdown>)));
    return out;
  };
  // Parts small enough that most texts here are drawn in several; a part is
  // only a box around blocks, so without its boxes the markup is the whole's.
  // Tables of more than three rows are drawn in several row groups.
  const draw = (view: MarkdownView) => unwrapParts(renderToStaticMarkup(<MarkdownPieces view={view} partChars={48} rowsPerBox={3} />));
  const reply = [
    "# Plan\n\nFirst a paragraph with **bold**, `code` and a [link](https://x.org).\nIt goes on.\n\n",
    "- one\n- two\n\n- three, now loose\n\n  still three\n\nAfter the list.\n\n",
    "1. first\n2. second\n\n3) other\n\n",
    "```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\nBetween fences.\n\n",
    "~~~~\ncode\n```\n\nnot closed by backticks\n~~~~\n\n",
    "> quoted\n\n> again\nlazy\n\nText.\n\n",
    "    indented code\n\n    more code\nText after.\n\n",
    "Title\n===\n\n---\n\n***\n\n___\n\n",
    "- item\n\n  ```sh\n  ls\n\nlater\n  ```\n\nEnd.\n",
  ].join("");
  const functions = Array.from({ length: 16 }, (_, i) => "function f" + i + "(a) {\n  return a + " + i + ";\n}\n").join("\n");
  const rows = Array.from({ length: 8 }, (_, i) => "| " + i + " | **b" + i + "** | [r][g] |").join("\n");
  const cases: { name: string; text: string }[] = [
    { name: "a reply with most block kinds", text: reply },
    { name: "a long fenced code block", text: "Code:\n\n```js\n" + functions + "```\n\nAfter the code.\n" },
    { name: "definitions after their references", text: "see [x] and [y][]\n\npara\n\n[x]: https://a.org\n[y]: https://b.org 'the\ntitle'\n\nend [x]" },
    { name: "definitions in a list item and a quote", text: "See [the guide][g] and [q].\n\n- item\n\n  [g]: https://guide.org\n- more\n\n> [q]: /quoted\n> still\n\nAgain [the guide][g], [Q]." },
    { name: "a definition given twice", text: "[a]: /first\n\n[a] and [b]\n\n[a]: /second\n[b]: /b\n" },
    { name: "tables", text: "The table:\n\n| a | b | c |\n|:--|:-:|--:|\n" + rows + "\nx\n\nafter\n\n[g]: /g\n\nx | y\n--|--\n3 | 4\n> quote\n\n> | q |\n> |---|\n> | 1 |\n" },
    { name: "nested lists", text: "- a\n  - b\n    1. c\n    2. d\n\n      deep\n  - e\n- f\n\n* g\n\n  * h\n\nend" },
    { name: "footnotes", text: "note[^1] and[^n]\n\nmore\n\n[^1]: the foot\n\nafter[^1]\n\n[^n]: other\n    goes on" },
    { name: "raw HTML and comments over blank lines", text: "a <b>bold</b>\n\n<pre>\n\nb\n\n</pre>\n\nc\n\n<!--\n\nd\n\n-->\n\n<div>\nx\n\ne <!-- inline -->" },
    {
      name: "plain rows, paragraphs and headings beside ones that only look plain",
      text:
        "## Plain *and* not\n# One `code`  \n## Closed ##  \n### Ends in #\n##  two spaces\n#### C#\n\n" +
        "| n | item | code | value |\n|---|:---|:---:|---:|\n| 1 | **item 1** | `code-1` | 1.5 |\n| 2 | a**b** | `a``b` | x |\n" +
        "| 3 |  | ` sp ` | **x **|\n|4|**y**|`z`|w|\n| 5 | six | seven |\n| 6 | a | b | c | extra |\n| 7 | www.x.org | a@b.c | \\| |\n" +
        "| 8 | ~s~ | _u_ | <b> |\n| 9 | &amp; | [l](/x) | \u00a0nb |\n| 10 | **a** **b** | t `c` t | ! # : . |\n\n" +
        "Paragraph 1: the step checks **entry 1** and keeps `out/1.json`.\n\nSecond **strong**, then `code`.\n\n" +
        "Not closed\n===\n\nLine one\nline two\n\nTrailing  \n\nx**y** and **y**z\n\nhttp://x.org and www.y.org\n\n" +
        "Title | col\n--|--\n1 | 2\n\nLast **one**.\n",
    },
    { name: "indented and unclosed fences", text: "- item\n\n  ```sh\n  ls\n  ```\n\n   ~~~\n   three in\n   ~~~\n\n``` `x` ```\n\nnext\n\n```\nopen\n\nstill code" },
  ];
  // Every prefix, as a stream delivers it one character at a time, through
  // one stream; and the same text cut into random pieces of 1 to 40.
  const check = (text: string, cuts: number[]) => {
    const s = new MarkdownStream();
    for (const n of cuts) {
      const prefix = text.slice(0, n);
      let view = s.update(prefix);
      while (s.waiting) view = s.step();
      expect(draw(view), JSON.stringify(prefix)).toBe(whole(prefix));
    }
  };
  // The worker's side fed a text in random pieces and its views taken
  // through a copy, as postMessage makes one, and drawn as the page's own.
  const throughWorker = (text: string, seed: number, reset?: string) => {
    const queue: (() => void)[] = [];
    const posted: FromWorker[] = [];
    const service = new MarkdownService((m) => posted.push(structuredClone(m)), (fn) => queue.push(fn));
    const drain = () => {
      while (queue.length) queue.shift()!();
    };
    if (reset) {
      service.take({ stream: 1, gen: 1, text: reset });
      drain();
    }
    for (let n = 0, sent = 0; n < text.length; sent = n) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      n = Math.min(text.length, n + 1 + (seed % 400));
      service.take(sent ? { stream: 1, gen: 2, append: text.slice(sent, n) } : { stream: 1, gen: 2, text: text.slice(0, n) });
      if (seed % 3 === 0) drain();
    }
    drain();
    const decoder = new Decoder();
    return posted.map((m) => ({ ...m, pieces: decoder.pieces(m.pieces) }));
  };
  it("a reply parsed in the worker draws as the whole, its unchanged pieces the same objects from view to view", () => {
    for (const c of cases) {
      for (const text of [c.text, c.text.replace(/\n/g, "\r\n")]) {
        const views = throughWorker(text, 11, "# another text\n\nthat did not go on");
        const last = views.at(-1)!;
        expect(last.gen).toBe(2);
        expect(last.horizon).toBe(text.length);
        expect(draw({ pieces: last.pieces, finished: last.finished, pending: "" }), c.name).toBe(whole(text));
      }
    }
    const long =
      "Intro.\n\n| n | v |\n|---|---|\n" +
      Array.from({ length: 300 }, (_, i) => "| " + i + " | **v" + i + "** |\n").join("") +
      "\n```js\n" + Array.from({ length: 200 }, (_, i) => "f(" + i + ");\n").join("") + "```\n\n" +
      Array.from({ length: 60 }, (_, i) => "Paragraph " + i + " with `code`.").join("\n\n");
    const views = throughWorker(long, 5);
    expect(draw({ pieces: views.at(-1)!.pieces, finished: views.at(-1)!.finished, pending: "" })).toBe(whole(long));
    const seen = new Map<number, object>();
    let groups = 0;
    for (const v of views) {
      v.pieces.forEach((p, i) => {
        if (i < v.finished) {
          if (seen.has(p.id)) expect(seen.get(p.id)).toBe(p);
          seen.set(p.id, p);
        }
        if (p.kind !== "table") return;
        for (const g of p.rows) {
          if (seen.has(g.id)) expect(seen.get(g.id)).toBe(g);
          else groups++;
          seen.set(g.id, g);
        }
      });
    }
    // The table came in many views, a few rows at a time.
    expect(groups).toBeGreaterThan(5);
  }, 60_000);
  for (const c of cases) {
    for (const [ends, text] of [["LF", c.text], ["CRLF", c.text.replace(/\n/g, "\r\n")]] as const) {
      it(c.name + " (" + ends + "): every prefix renders as the whole", () => {
        check(text, Array.from({ length: text.length }, (_, i) => i + 1));
        let seed = 7;
        const cuts: number[] = [];
        for (let n = 0; n < text.length; ) {
          seed = (seed * 1103515245 + 12345) % 2147483648;
          n = Math.min(text.length, n + 1 + (seed % 40));
          cuts.push(n);
        }
        check(text, cuts);
      }, 60_000);
    }
  }

  it("a code block long enough to be drawn in boxes renders as the whole at every line", () => {
    const lines = Array.from({ length: 400 }, (_, i) => "  total += row.value * " + i + ";  // keep " + i + "\n").join("");
    for (const text of ["Code:\n\n```js\n" + lines + "```\n\nAfter.\n", "```\n" + lines + "\n", "```\n" + lines + "last"]) {
      for (const body of [text, text.replace(/\n/g, "\r\n")]) {
        const cuts: number[] = [];
        for (let n = 0; n < body.length; n = body.indexOf("\n", n + 1) + 1 || body.length) cuts.push(n + 7 > body.length ? body.length : n + 7);
        cuts.push(body.length);
        check(body, cuts);
        const s = new MarkdownStream();
        s.update(body);
        while (s.waiting) s.step();
        const drawn = renderToStaticMarkup(<MarkdownPieces view={s.current} />);
        expect(drawn).toContain('class="md-lines"');
        // Nothing after the last box but text that ends the block.
        expect(drawn).not.toMatch(/<\/span>\n<\/code>/);
      }
    }
  }, 60_000);

  it("draws lines that look plain as the parser does", () => {
    // Each content on its own in a table cell (first or later), a paragraph and a heading.
    const contents = [
      "plain words 1.5 (x) #! :;",
      "**item 1**",
      "`code-1`",
      "a `b` c **d** e",
      "x**y** z",
      "**y**z",
      "**y**.",
      "a**.b** c",
      "**b.**c",
      "(**y**)",
      "**x **",
      "** x**",
      "***x***",
      "*x*",
      "_u_",
      "a_b_c",
      "__u__",
      "~s~",
      "~~s~~",
      "<b>x</b>",
      "&amp; &#42;",
      "[l](/x)",
      "![i](/x)",
      "www.x.org",
      "WWW.x.org",
      "http://x.org",
      "a@b.c",
      "a \\| b",
      "\\*x",
      "` sp `",
      "`  `",
      "``a`b``",
      "`a``",
      "`a|b`",
      "\u00a0nb",
      "nb\u00a0",
      "\u00a0**x**",
      "**\u00a0x**",
      "x\ty",
      "é **ü** `ß`",
      "x \u0000 y",
      "1. one",
      "- one",
      "> one",
      "# one",
      "x  ",
    ];
    for (const c of contents) {
      const texts = [
        "| a | b |\n|---|:-:|\n| 1 | " + c + " |\n| 2 | x |\n\nend\n",
        "| a | b |\n|---|--:|\n|" + c + "|1|\n| 2 | x |\n\nend\n",
        "Word " + c + "\n\nend\n",
        c + "\n\nend\n",
        "## Word " + c + "\nend\n",
      ];
      for (const text of texts) expect(draw({ pieces: markdownPieces(text), finished: Infinity, pending: "" }), JSON.stringify(text)).toBe(whole(text));
    }

    // Lines of pieces that are plain or only look it, as rows of a table,
    // paragraphs and headings, each text drawn as the whole.
    const bits = ["a", "B9", " ", "  ", "*", "**", "`", "``", "_", "~", "\\", "[", "]", "<", "&", "@", "www.", "http://x", ":", "#", "!", "\u00a0", "\t", "é", ".", "(", ")", "|"];
    let seed = 11;
    const pick = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const line = () => Array.from({ length: 1 + pick(7) }, () => bits[pick(bits.length)]).join("");
    for (let round = 0; round < 60; round++) {
      const rows = Array.from({ length: 12 }, () => {
        const cells = Array.from({ length: 1 + pick(5) }, () => (pick(3) ? "**w" + pick(9) + "** `c" + pick(9) + "`" : line()));
        const join = pick(2) ? " | " : "|";
        return "|" + (pick(2) ? " " : "") + cells.join(join) + (pick(2) ? " " : "") + "|";
      });
      const table = "| a | b | c |\n|:-|:-:|-:|\n" + rows.join("\n") + "\n\nafter\n";
      const blocks = Array.from({ length: 12 }, () => (pick(4) ? "" : "#".repeat(1 + pick(7)) + " ") + (pick(2) ? "Word " : "") + line() + (pick(3) ? "\n\n" : "\n"));
      for (const text of [table, blocks.join("") + "end\n"]) expect(draw({ pieces: markdownPieces(text), finished: Infinity, pending: "" }), JSON.stringify(text)).toBe(whole(text));
    }
  });

  it("costs a growing table, code block or list of paragraphs what its new lines cost", () => {
    const shapes = [
      "| a | b |\n|---|---|\n" + Array.from({ length: 400 }, (_, i) => "| " + i + " | **" + i + "** |\n").join(""),
      "```\n" + Array.from({ length: 400 }, (_, i) => "line(" + i + ");\n").join("") + "```\n",
      Array.from({ length: 400 }, (_, i) => "Paragraph " + i + ".\n\n").join(""),
    ];
    for (const text of shapes) {
      const s = new MarkdownStream();
      for (let n = 0; n < text.length; ) {
        n = Math.min(text.length, n + 16);
        s.update(text.slice(0, n));
      }
      // Parsing everything again on every update would read the text
      // about length / 32 times over.
      expect(s.parsed / text.length, text.slice(0, 20)).toBeLessThan(8);
      expect(draw(s.current)).toBe(whole(text));
    }
    // A text with footnotes is parsed whole, but once per step of a text that came at once.
    const notes = "See the note[^1].\n\n[^1]: The note.\n\n" + Array.from({ length: 1000 }, (_, i) => "Paragraph " + i + " with *more* words.\n\n").join("");
    const s = new MarkdownStream();
    s.update(notes);
    while (s.waiting) s.step();
    expect(s.parsed / notes.length).toBeLessThan(8);
    expect(draw(s.current)).toBe(whole(notes));
    // Rows, paragraphs and headings of plain text, strong words and code
    // spans are drawn without the parser, which reads only the lines around them.
    const plain = [
      "| # | item | code |\n|---|:---|:---:|\n" + Array.from({ length: 400 }, (_, i) => "| " + i + " | **item " + i + "** | `code-" + i + "` |\n").join(""),
      Array.from({ length: 400 }, (_, i) => (i % 10 ? "" : "## Part " + i + "\n\n") + "Paragraph " + i + ": checks **entry " + i + "** and keeps `out/" + i + ".json`.\n\n").join(""),
    ];
    for (const text of plain) {
      for (const cut of [512, text.length]) {
        const s = new MarkdownStream();
        for (let n = 0; n < text.length; ) {
          n = Math.min(text.length, n + cut);
          s.update(text.slice(0, n));
          while (s.waiting) s.step();
        }
        expect(s.parsed / text.length, text.slice(0, 20) + " by " + cut).toBeLessThan(0.3);
        expect(draw(s.current)).toBe(whole(text));
      }
    }
  });
});

describe("a reply while it streams", () => {
  it("renders every prefix as it does once it has stopped", () => {
    const paras = Array.from({ length: 12 }, (_, i) =>
      i % 4 === 3 ? "```js\nconst step" + i + " = 1;\n\nrun(step" + i + ");\n```" : ("Step " + i + " keeps the **result** in `out/" + i + "`. ").repeat(3),
    );
    const text = paras.join("\n\n");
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
  it("parses its first part in the first render, shows all its text, and the rest in later steps", () => {
    const paras = Array.from({ length: 120 }, (_, i) => ("Step " + i + " keeps the **result " + i + "** for later. ").repeat(4));
    const text = paras.join("\n\n");
    const out = renderToStaticMarkup(<Prose text={text} />);
    const pending = out.match(/class="md-pending"/g)?.length ?? 0;
    expect(pending).toBeGreaterThan(0);
    // A block's meaning depends on every line above it, so the text is
    // parsed from its start, a step per task.
    expect(out).toContain("<strong>result 0</strong>");
    for (let i = 0; i < 120; i++) expect(out).toContain("result " + i);
    const s = new MarkdownStream();
    expect(s.update(text).pending).not.toBe("");
    while (s.waiting) s.step();
    const drawn = renderToStaticMarkup(<MarkdownPieces view={s.current} />);
    // Drawn in parts that the page lays out apart.
    expect(drawn.match(/class="md-part/g)?.length ?? 0).toBeGreaterThan(2);
    expect(unwrapParts(drawn)).toBe(renderToStaticMarkup(<Markdown remarkPlugins={[remarkGfm]}>{text}</Markdown>));
    // An answer of ordinary length is parsed whole.
    expect(renderToStaticMarkup(<Prose text={paras.slice(0, 20).join("\n\n")} />)).not.toContain("md-pending");
  });
  it("reads with the parser only the blocks that are not plain, and draws as the whole", () => {
    // Plain paragraphs between blocks of every other kind, some of which
    // run over blank lines and lines that look like a paragraph's start.
    const blocks = [
      "```py\ndef f():\n\n    return 1\n```",
      "- one, see [d]\n- two\n\n  still two\n\nLazy after a blank",
      "> quoted\n\n> again",
      "<!--\n\nNot a paragraph\n\n-->",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "    indented\n\n    code",
      "Title\n===",
      "[d]: https://d.org",
    ];
    const text = Array.from({ length: 240 }, (_, i) =>
      i % 3 ? ("Paragraph " + i + " keeps **entry " + i + "** in `out/" + i + ".json`, so a later run finds it. ").repeat(3) : blocks[(i / 3) % blocks.length],
    ).join("\n\n");
    for (const body of [text, text.replace(/\n/g, "\r\n")]) {
      const s = new MarkdownStream();
      s.update(body);
      while (s.waiting) s.step();
      expect(unwrapParts(renderToStaticMarkup(<MarkdownPieces view={s.current} />))).toBe(renderToStaticMarkup(<Markdown remarkPlugins={[remarkGfm]}>{body}</Markdown>));
      // Read whole by the parser, it would be read more than once over.
      expect(s.parsed / body.length).toBeLessThan(0.6);
    }
  });
});

describe("the parts of a long reply", () => {
  it("keep a growing table or code block in the part it was first drawn in", () => {
    // A piece that moved to another part would have all its elements made again.
    const rows = Array.from({ length: 30 }, (_, i) => `| ${i} | **item ${i}** |\n`).join("");
    const code = Array.from({ length: 30 }, (_, i) => `line${i}();\n`).join("");
    const text = "Intro line.\n\n| # | item |\n|---|---|\n" + rows + "\nAfter the table.\n\n```js\n" + code + "```\n\nAfter the code.\n";
    const s = new MarkdownStream();
    const seen = new Map<number, { part: number; at: number }>();
    let last: MarkdownView = s.current;
    for (let n = 1; n <= text.length; n++) {
      s.update(text.slice(0, n));
      while (s.waiting) s.step();
      last = s.current;
      partsOf(last, 48).forEach((part, i) =>
        part.forEach((p) => {
          if (p.kind === "nodes") return;
          if (!seen.has(p.id)) seen.set(p.id, { part: i, at: n });
          expect(i, `the ${p.kind} at ${n}`).toBe(seen.get(p.id)!.part);
        }),
      );
    }
    // The finished table and code block are the pieces that were drawn as they grew.
    const grown = last.pieces.filter((p) => p.kind !== "nodes").map((p) => [p.kind, seen.get(p.id)!.at < text.indexOf(p.kind === "table" ? "| 3 |" : "line3")]);
    expect(grown).toEqual([
      ["table", true],
      ["fence", true],
    ]);
  });
});

describe("a click on a link of a message", () => {
  // The element clicked, inside a link with the given address, or outside any link.
  const click = (href: string | null, button = 0) => {
    let prevented = false;
    const opened: string[] = [];
    const link = href === null ? null : { getAttribute: (n: string) => (n === "href" ? href : null) };
    const target = { closest: (s: string) => (s === "a[href]" ? link : null) };
    onLinkClick({ target: target as unknown as EventTarget, button, preventDefault: () => (prevented = true) }, (u) => opened.push(u));
    return { prevented, opened };
  };
  it("never navigates the page and hands only web and mail addresses to the host", () => {
    const cases: [string | null, number, string[]][] = [
      ["https://x.org/a?b=1", 0, ["https://x.org/a?b=1"]],
      ["http://www.example.com", 0, ["http://www.example.com"]],
      ["mailto:a@b.c", 0, ["mailto:a@b.c"]],
      ["HTTPS://X.ORG", 1, ["HTTPS://X.ORG"]],
      ["xmpp:a@b.c", 0, []],
      ["irc://irc.x.org/chan", 0, []],
      ["/x", 0, []],
      ["./x.html", 0, []],
      ["#user-content-fn-1", 0, []],
      ["", 0, []],
      ["https://x.org", 2, []],
    ];
    for (const [href, button, opened] of cases) expect(click(href, button), String(href)).toEqual({ prevented: true, opened });
    expect(click(null)).toEqual({ prevented: false, opened: [] });
  });
  it("finds the emptied address of a link whose scheme is refused", () => {
    // What the host would be asked to open is what the page shows.
    expect(html("[x](javascript:alert(1)) <vbscript:x> [f](file:///etc/passwd)")).not.toMatch(/href="(?!")/);
  });
});
