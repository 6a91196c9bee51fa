import { describe, expect, it } from "vitest";
import type { ApiClient } from "../api/client";
import { account, deployment } from "./cloudFixtures";
import { cloudActions, consolePath, DAY_MS, deploymentPath, endsSoon, initialCloudState, isExpired, keyNote, statusLabel, statusTone, type CloudState } from "./cloud";

describe("derived values", () => {
  it("labels and tones statuses", () => {
    const cases: [string, string, string][] = [
      ["running", "Running", "ok"],
      ["provisioning", "Starting", "warn"],
      ["awaiting_dns", "Waiting for DNS", "warn"],
      ["failed", "Failed", "bad"],
      ["stopped", "Stopped", "warn"],
      ["melting", "melting", "warn"],
    ];
    for (const [status, label, tone] of cases) {
      expect(statusLabel(status)).toBe(label);
      expect(statusTone(status)).toBe(tone);
    }
  });
  it("recognises an expired session in any case", () => {
    expect(isExpired("Your Tenvo session has expired. Sign in again.")).toBe(true);
    expect(isExpired("YOUR TENVO SESSION HAS EXPIRED")).toBe(true);
    expect(isExpired("Tenvo: nope (HTTP 500 Internal Server Error)")).toBe(false);
    expect(isExpired(null)).toBe(false);
  });
  it("warns a day ahead, also for a session already past", () => {
    const now = 1_000_000_000_000;
    expect(endsSoon((now + 23 * 3600_000) / 1000, now)).toBe(true);
    expect(endsSoon((now + 25 * 3600_000) / 1000, now)).toBe(false);
    expect(endsSoon((now - DAY_MS) / 1000, now)).toBe(true);
    expect(endsSoon(null, now)).toBe(false);
  });
  it("builds console paths", () => {
    expect(deploymentPath("a/b c")).toBe("/deployments/a%2Fb%20c");
    expect(consolePath("https://console.test/desktop-login?port=1", "https://console.test")).toBe("/desktop-login?port=1");
    expect(consolePath("https://elsewhere/desktop-login", "https://console.test")).toBeNull();
    expect(consolePath("https://console.test/x", undefined)).toBeNull();
  });
  it("names the allowlist in the key note", () => {
    expect(keyNote(deployment())).not.toContain("only accepts");
    expect(keyNote(deployment({ allowlist: ["1.2.3.4", "5.6.7.8"] }))).toContain(
      " This deployment only accepts requests from 1.2.3.4, 5.6.7.8: add this computer's address in the console if it can't connect.",
    );
  });
});

// A client whose cloud calls answer from a script and record what was asked.
function fakeApi(script: Partial<Record<keyof ApiClient, (...args: never[]) => Promise<unknown>>>) {
  const calls: string[] = [];
  const api = new Proxy({} as ApiClient, {
    get: (_t, name: string) => (...args: never[]) => {
      calls.push(name);
      const f = script[name as keyof ApiClient];
      return f ? f(...args) : Promise.resolve(null);
    },
  });
  return { api, calls };
}

function harness(script: Parameters<typeof fakeApi>[0]) {
  let state: CloudState = initialCloudState;
  const { api, calls } = fakeApi(script);
  const actions = cloudActions(api, (u) => (state = { ...state, ...u }));
  return { actions, calls, get: () => state };
}

describe("card actions", () => {
  it("lists deployments on start only when signed in", async () => {
    const out = harness({ tenvoAccount: async () => account(), tenvoDeployments: async () => [deployment()] });
    await out.actions.start();
    expect(out.calls).toEqual(["tenvoAccount"]);
    const inside = harness({ tenvoAccount: async () => account({ signed_in: true }), tenvoDeployments: async () => [deployment()] });
    await inside.actions.start();
    expect(inside.calls).toEqual(["tenvoAccount", "tenvoDeployments", "tenvoAccount"]);
    expect(inside.get().deployments).toHaveLength(1);
    expect(inside.get().refreshing).toBe(false);
  });
  it("keeps a refresh failure's text and clears refreshing", async () => {
    const h = harness({
      tenvoAccount: async () => account({ signed_in: true }),
      tenvoDeployments: async () => {
        throw new Error("Your Tenvo session has expired. Sign in again.");
      },
    });
    await h.actions.start();
    expect(h.get().error).toBe("Your Tenvo session has expired. Sign in again.");
    expect(h.get().refreshing).toBe(false);
  });
  it("polls until the sign-in ends, then forgets the address and lists", async () => {
    let pending = true;
    const h = harness({
      tenvoLogin: async () => "https://console.test/desktop-login?port=1",
      tenvoAccount: async () => account({ login_pending: pending, signed_in: !pending }),
      tenvoDeployments: async () => [],
    });
    await h.actions.signIn();
    expect(h.get().loginUrl).toBe("https://console.test/desktop-login?port=1");
    expect(await h.actions.poll()).toBe(false);
    pending = false;
    expect(await h.actions.poll()).toBe(true);
    expect(h.get().loginUrl).toBeNull();
    expect(h.get().deployments).toEqual([]);
  });
  it("shows a failed sign-in request and ignores poll failures", async () => {
    const h = harness({
      tenvoLogin: async () => {
        throw new Error("opening a local port for sign-in: Address in use");
      },
      tenvoAccount: async () => {
        throw new Error("db");
      },
    });
    await h.actions.signIn();
    expect(h.get().error).toBe("opening a local port for sign-in: Address in use");
    expect(await h.actions.poll()).toBe(false);
  });
  it("signing out forgets the deployments and the error", async () => {
    const h = harness({ tenvoAccount: async () => account(), tenvoLogout: async () => Promise.reject(new Error("x")) });
    await h.actions.signOut();
    expect(h.get().deployments).toBeNull();
    expect(h.get().error).toBeNull();
    expect(h.get().account?.signed_in).toBe(false);
  });
});
