import type {
  AccountStatus,
  Agent,
  Approval,
  ApprovalMode,
  ChatSummary,
  Chunk,
  ConnectionEntry,
  Deployment,
  Meta,
  ModelRef,
  PluginConfig,
  ProviderConfig,
  RouteDecision,
  Routine,
  SearchProvider,
  SendPayload,
  Settings,
  StoredMessage,
  StreamEvent,
  ToolDef,
} from "./types";

export type StopFn = () => void;
export type EventSink = (event: StreamEvent) => void;

/** The page's one way to the host: one method per command. */
export interface ApiClient {
  meta(): Promise<Meta>;
  connections(): Promise<ConnectionEntry[]>;
  addProvider(cfg: ProviderConfig): Promise<unknown>;
  removeProvider(id: string): Promise<unknown>;
  rescan(): Promise<unknown>;
  settings(): Promise<Settings>;
  updateSettings(settings: Settings): Promise<unknown>;
  agents(): Promise<Agent[]>;
  saveAgent(agent: Agent): Promise<Agent>;
  deleteAgent(id: string): Promise<unknown>;
  chats(): Promise<ChatSummary[]>;
  newChat(agentId: string | null): Promise<string>;
  renameChat(chatId: string, title: string): Promise<unknown>;
  deleteChat(chatId: string): Promise<unknown>;
  messages(chatId: string): Promise<StoredMessage[]>;
  previewRoute(text: string): Promise<RouteDecision>;
  send(chatId: string, payload: SendPayload, onEvent: EventSink): StopFn;
  rerun(chatId: string, model: ModelRef | null, onEvent: EventSink): StopFn;
  approve(callId: string, decision: Approval): Promise<unknown>;
  setChatApproval(chatId: string, mode: ApprovalMode | null): Promise<unknown>;
  chunks(chatId: string): Promise<Chunk[]>;
  routines(agentId?: string | null): Promise<Routine[]>;
  saveRoutine(routine: Routine): Promise<unknown>;
  deleteRoutine(id: string): Promise<unknown>;
  runRoutine(id: string): Promise<string>;
  plugins(): Promise<PluginConfig[]>;
  savePlugin(plugin: PluginConfig): Promise<PluginConfig>;
  deletePlugin(id: string): Promise<unknown>;
  testPlugin(id: string): Promise<ToolDef[]>;
  setSearchKey(provider: SearchProvider, key: string | null): Promise<unknown>;
  workspaceFile(agentId: string, path: string): Promise<Blob>;
  /** Present only on the desktop client: the host opens the file itself. */
  openFile?: (agentId: string, path: string) => Promise<unknown>;
  tenvoAccount(): Promise<AccountStatus>;
  tenvoLogin(): Promise<string>;
  tenvoLoginCancel(): Promise<unknown>;
  tenvoLogout(): Promise<unknown>;
  tenvoSelectWorkspace(workspaceId: string): Promise<unknown>;
  tenvoDeployments(): Promise<Deployment[]>;
  tenvoLinkDeployment(deploymentId: string, apiKey: string): Promise<unknown>;
  tenvoOpenConsole(path: string, consoleUrl: string): Promise<unknown>;
  /** Opens a web or mail address of a message in the user's own programs, never in the page. */
  openLink(url: string): Promise<unknown>;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}
