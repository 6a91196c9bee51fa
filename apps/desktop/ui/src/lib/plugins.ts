// Plugin records as the tools view edits them: the argument line, the
// environment rows, the templates and the test result line.
import type { PluginConfig } from "../api/types";

export const emptyPlugin: PluginConfig = { id: "", name: "", command: "", args: [], env: {}, enabled: true };

export interface PluginTemplate {
  label: string;
  hint: string;
  config: Pick<PluginConfig, "name" | "command" | "args" | "env">;
}

export const pluginTemplates: PluginTemplate[] = [
  {
    label: "GitHub",
    hint: "Issues, pull requests and code search. Needs Docker and a personal access token.",
    config: {
      name: "GitHub",
      command: "docker",
      args: ["run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "ghcr.io/github/github-mcp-server"],
      env: { GITHUB_PERSONAL_ACCESS_TOKEN: "" },
    },
  },
  {
    label: "Memory",
    hint: "A small knowledge graph agents can remember facts in. Needs Node.js.",
    config: { name: "Memory", command: "npx", args: ["-y", "@modelcontextprotocol/server-memory"], env: {} },
  },
  {
    label: "Git",
    hint: "Inspect and work with local git repositories. Needs uv.",
    config: { name: "Git", command: "uvx", args: ["mcp-server-git"], env: {} },
  },
];

const space = /\s/;

/** Splits an argument line: "double quotes" with backslash escapes, 'single quotes' taken literally, else words. */
export function parseArgs(line: string): string[] {
  const chars = Array.from(line);
  const out: string[] = [];
  let i = 0;
  const word = () => {
    let w = "";
    while (i < chars.length && !space.test(chars[i])) w += chars[i++];
    out.push(w);
  };
  while (i < chars.length) {
    if (space.test(chars[i])) {
      i++;
      continue;
    }
    const q = chars[i];
    if (q === '"') {
      let j = i + 1;
      let arg = "";
      while (j < chars.length && chars[j] !== '"') {
        if (chars[j] === "\\" && j + 1 < chars.length) j++;
        arg += chars[j++];
      }
      if (j < chars.length) {
        out.push(arg);
        i = j + 1;
        continue;
      }
    } else if (q === "'") {
      const end = chars.indexOf("'", i + 1);
      if (end >= 0) {
        out.push(chars.slice(i + 1, end).join(""));
        i = end + 1;
        continue;
      }
    }
    word(); // also a quote that never closes
  }
  return out;
}

/** The argument line shown when the editor opens. */
export function formatArgs(args: string[]): string {
  return args.map((a) => (space.test(a) ? JSON.stringify(a) : a)).join(" ");
}

export type EnvRow = { name: string; value: string };

export function envRows(env: Record<string, string>): EnvRow[] {
  return Object.entries(env).map(([name, value]) => ({ name, value }));
}

/** Rows with a blank name are dropped; names are trimmed, values kept as typed; a later row wins. */
export function envFromRows(rows: EnvRow[]): Record<string, string> {
  const env: Record<string, string> = {};
  for (const row of rows) {
    const name = row.name.trim();
    if (name) env[name] = row.value;
  }
  return env;
}

export function commandLine(p: PluginConfig): string {
  return p.command + " " + p.args.join(" ");
}

/** The server's own name of a tool: what follows the last "__". */
export function shortToolName(name: string): string {
  const at = name.lastIndexOf("__");
  return at < 0 ? name : name.slice(at + 2);
}

export function toolCount(n: number): string {
  return n + (n === 1 ? " tool" : " tools") + ": ";
}
