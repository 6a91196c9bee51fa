// Records as they cross the command boundary (snake_case keys, as the host writes them).

export interface ModelRef {
  provider_id: string;
  model: string;
}

export interface Classification {
  category: string;
  confidence: number;
  complexity: number;
  backend: string;
  latency_ms: number;
}

export interface RouteDecision {
  chosen: ModelRef;
  chosen_name: string;
  fallbacks: ModelRef[];
  classification: Classification | null;
  reason: string;
  pinned: boolean;
}

export interface ToolCall {
  id: string;
  name: string;
  input: unknown;
}

export type RunStep =
  | { kind: "text"; text: string }
  | { kind: "tool"; call: ToolCall; output: string; is_error: boolean; denied: boolean };

export type StreamEvent =
  | { type: "routed"; decision: RouteDecision }
  | { type: "delta"; text: string }
  | { type: "thinking"; text: string }
  | { type: "fallback"; from: ModelRef; to: ModelRef; error: string }
  | { type: "tool_call"; call: ToolCall }
  | { type: "tool_approval"; call_id: string }
  | { type: "tool_result"; call_id: string; output: string; is_error: boolean }
  | { type: "notice"; message: string }
  | { type: "memory"; chunks: number; compressing: boolean }
  | { type: "done"; input_tokens: number | null; output_tokens: number | null }
  | { type: "error"; message: string };

export type FallbackEvent = Extract<StreamEvent, { type: "fallback" }>;

export type ApprovalMode = "ask_all" | "ask_changes" | "ask_critical" | "auto";
export type Approval = "allow" | "always" | "deny";
export type SearchProvider = "auto" | "ollama" | "tavily" | "brave" | "searxng";

export interface Agent {
  id: string;
  name: string;
  role: string;
  description: string;
  instructions: string;
  avatar: string;
  color: string;
  model: ModelRef | null;
  tools: string[];
  auto_approve: string[];
  workspace: string;
  department: string;
  created_at: number;
}

export type Schedule =
  | { kind: "daily"; time: string; days: number[] }
  | { kind: "interval"; minutes: number };

export interface Routine {
  id: string;
  agent_id: string;
  name: string;
  prompt: string;
  schedule: Schedule;
  enabled: boolean;
  chat_id: string | null;
  last_run: number | null;
  last_status: string | null;
  next_run: number | null;
  created_at: number;
}

export interface ChatSummary {
  id: string;
  title: string;
  updated_at: number;
  agent_id: string;
  preview: string | null;
  preview_role: "user" | "assistant" | null;
  approval_mode: ApprovalMode | null;
}

export interface StoredMessage {
  id: number;
  role: string;
  content: string;
  images: string[];
  model: string | null;
  route: RouteDecision | null;
  steps: RunStep[];
  created_at: number;
}

export interface Chunk {
  seq: number;
  first_msg: number;
  last_msg: number;
  messages: number;
  title: string;
  summary: string;
  created_at: number;
}

export interface Settings {
  disabled_providers: string[];
  disabled_models: string[];
  prefer_local: boolean;
  category_preferences: Record<string, string[]>;
  search_provider: SearchProvider;
  searxng_url: string | null;
  approval_mode: ApprovalMode;
  compress_after_tokens: number;
  compression_model: ModelRef | null;
}

export type ProviderConfig =
  | { kind: "ollama"; id: string; label: string; base_url: string }
  | { kind: "open_ai_compat"; id: string; label: string; base_url: string; api_key: string | null }
  | { kind: "anthropic"; id: string; label: string; api_key: string }
  | { kind: "cli_agent"; id: string; label: string; agent: string; binary: string }
  | {
      kind: "tenvo";
      id: string;
      label: string;
      deployment_id: string | null;
      base_url: string | null;
      api_key: string | null;
    };

export interface ProviderStatus {
  online: boolean;
  latency_ms: number | null;
  error: string | null;
}

export interface ModelInfo {
  provider_id: string;
  model: string;
  display_name: string;
  caps: { vision: boolean; tools: boolean; thinking: boolean; context_len: number | null };
  locality: "local" | "remote" | "cloud";
  params_b: number | null;
  size_bytes: number | null;
  loaded: boolean;
  enabled: boolean;
  last_error: string | null;
}

export interface ConnectionEntry {
  config: ProviderConfig;
  kind: ProviderConfig["kind"];
  label: string;
  enabled: boolean;
  has_secret: boolean;
  models: ModelInfo[];
  note: string | null;
  // Null while its status is still being checked.
  status: ProviderStatus | null;
  // Its status or its models had not answered yet; asking again joins that.
  pending?: boolean;
}

export interface Meta {
  classifiers: string[];
  openai_presets: { name: string; base_url: string }[];
  workspaces_root: string;
  search_keys: string[];
  search_chain: string[];
}

export interface PluginConfig {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  enabled: boolean;
}

export interface ToolDef {
  name: string;
  description: string;
  input_schema: unknown;
}

export interface Workspace {
  id: string;
  name: string;
  role: string;
}

// The cloud account as the host reports it; the session token never comes here.
export interface AccountStatus {
  signed_in: boolean;
  email: string | null;
  workspaces: Workspace[];
  workspace_id: string | null;
  expires_at: number | null;
  login_pending: boolean;
  login_error: string | null;
  console_url: string;
}

export interface Deployment {
  id: string;
  name: string;
  model: string;
  served_model: string | null;
  status: string;
  endpoint_url: string | null;
  region: string | null;
  allowlist: string[];
  api_key_prefix: string | null;
  created_at: number | null;
  connection_id: string | null;
}

export interface Attachment {
  name: string;
  data: string;
}

export interface SendPayload {
  content: string;
  images: string[];
  files: Attachment[];
  pinned: ModelRef | null;
}
