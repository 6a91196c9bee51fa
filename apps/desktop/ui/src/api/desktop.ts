import type { ApiClient, EventSink, StopFn } from "./client";
import { errorText } from "./client";
import type { Agent, ChatSummary, StreamEvent } from "./types";

/**
 * What the desktop client needs of the shell's page-side core: a command call
 * that resolves with the answer's JSON value or rejects with the host's error
 * text, and channels whose reference can be passed as a command argument.
 */
export interface DesktopCore {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Opens a channel; returns the "__CHANNEL__:<id>" text the host expects under onEvent. */
  openChannel(onMessage: (message: unknown) => void): string;
  /** Lets the shell forget a channel whose stream ended or was stopped. */
  closeChannel?(channel: string): void;
}

export function base64ToBytes(data: string): Uint8Array<ArrayBuffer> {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function buildDesktopApi(core: DesktopCore): ApiClient {
  // One counter for sends and re-runs alike: the host keys its stream registry by it.
  let nextStreamId = 1;
  const call = <T>(command: string, args?: Record<string, unknown>) =>
    (args === undefined ? core.invoke(command) : core.invoke(command, args)) as Promise<T>;

  const stream = (command: string, args: Record<string, unknown>, onEvent: EventSink): StopFn => {
    const streamId = nextStreamId++;
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      core.closeChannel?.(channel);
    };
    const channel = core.openChannel((message) => {
      const ev = (typeof message === "string" ? JSON.parse(message) : message) as StreamEvent;
      onEvent(ev);
      if (ev.type === "done" || ev.type === "error") close();
    });
    call(command, { ...args, streamId, onEvent: channel }).catch((e) => {
      onEvent({ type: "error", message: errorText(e) });
      close();
    });
    return () => {
      call("cancel_stream", { streamId }).catch(() => {});
      close();
    };
  };

  return {
    meta: () => call("meta"),
    connections: () => call("connections"),
    addProvider: (cfg) => call("add_provider", { cfg }),
    removeProvider: (id) => call("remove_provider", { id }),
    rescan: () => call("rescan"),
    settings: () => call("get_settings"),
    updateSettings: (settings) => call("update_settings", { settings }),
    agents: () => call<Agent[]>("agents"),
    saveAgent: (agent) => call("save_agent", { agent }),
    deleteAgent: (id) => call("delete_agent", { id }),
    chats: () => call<ChatSummary[]>("chats"),
    newChat: (agentId) => call("new_chat", { agentId }),
    renameChat: (chatId, title) => call("rename_chat", { chatId, title }),
    deleteChat: (chatId) => call("delete_chat", { chatId }),
    messages: (chatId) => call("messages", { chatId }),
    previewRoute: (text) => call("preview_route", { text }),
    send: (chatId, payload, onEvent) =>
      stream(
        "send",
        {
          chatId,
          content: payload.content,
          images: payload.images,
          files: payload.files,
          pinned: payload.pinned,
        },
        onEvent,
      ),
    rerun: (chatId, model, onEvent) => stream("rerun", { chatId, model }, onEvent),
    approve: (callId, decision) => call("approve", { callId, decision }),
    setChatApproval: (chatId, mode) => call("set_chat_approval", { chatId, mode }),
    chunks: (chatId) => call("chunks", { chatId }),
    routines: (agentId) => call("routines", { agentId: agentId ?? null }),
    saveRoutine: (routine) => call("save_routine", { routine }),
    deleteRoutine: (id) => call("delete_routine", { id }),
    runRoutine: (id) => call("run_routine", { id }),
    plugins: () => call("plugins"),
    savePlugin: (plugin) => call("save_plugin", { plugin }),
    deletePlugin: (id) => call("delete_plugin", { id }),
    testPlugin: (id) => call("test_plugin", { id }),
    setSearchKey: (provider, key) => call("set_search_key", { provider, key }),
    workspaceFile: async (agentId, path) => {
      const file = await call<{ name: string; data: string }>("workspace_file", { agentId, path });
      return new Blob([base64ToBytes(file.data)]);
    },
    openFile: (agentId, path) => call("open_workspace_file", { agentId, path }),
    tenvoAccount: () => call("tenvo_account"),
    tenvoLogin: () => call("tenvo_login"),
    tenvoLoginCancel: () => call("tenvo_login_cancel"),
    tenvoLogout: () => call("tenvo_logout"),
    tenvoSelectWorkspace: (workspaceId) => call("tenvo_select_workspace", { workspaceId }),
    tenvoDeployments: () => call("tenvo_deployments"),
    tenvoLinkDeployment: (deploymentId, apiKey) =>
      call("tenvo_link_deployment", { deploymentId, apiKey }),
    tenvoOpenConsole: (path) => call("tenvo_open_console", { path }),
    openLink: (url) => call("open_link", { url }),
  };
}
