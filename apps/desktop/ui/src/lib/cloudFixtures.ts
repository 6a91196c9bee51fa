// Account and deployment answers for the cloud card's tests.
import type { AccountStatus, Deployment } from "../api/types";

export const account = (over: Partial<AccountStatus> = {}): AccountStatus => ({
  signed_in: false,
  email: null,
  workspaces: [],
  workspace_id: null,
  expires_at: null,
  login_pending: false,
  login_error: null,
  console_url: "https://console.test",
  ...over,
});

export const deployment = (over: Partial<Deployment> = {}): Deployment => ({
  id: "d1",
  name: "Llama",
  model: "meta/llama",
  served_model: null,
  status: "running",
  endpoint_url: "https://d1.example/v1",
  region: null,
  allowlist: [],
  api_key_prefix: null,
  created_at: null,
  connection_id: null,
  ...over,
});
