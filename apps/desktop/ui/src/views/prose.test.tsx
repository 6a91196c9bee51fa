import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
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
