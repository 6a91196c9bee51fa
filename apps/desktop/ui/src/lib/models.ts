import type { ConnectionEntry, ModelInfo, ModelRef } from "../api/types";
import { modelKey } from "../state/constants";

export function modelSummary(m: ModelInfo): string {
  const parts: string[] = [m.locality];
  if (m.params_b) parts.push((m.params_b < 10 ? m.params_b.toFixed(1) : String(Math.round(m.params_b))) + "B");
  if (m.caps?.vision) parts.push("vision");
  if (m.loaded) parts.push("loaded");
  return parts.join(" · ");
}

export interface PickerGroup {
  label: string;
  models: ModelInfo[];
}

export function pickerGroups(
  connections: ConnectionEntry[],
  providerOn: (id: string) => boolean,
  modelOn: (ref: ModelRef) => boolean,
  search: string,
): PickerGroup[] {
  const q = search.toLowerCase();
  return connections
    .filter((c) => providerOn(c.config.id) && c.status?.online)
    .map((c) => ({ label: c.label, models: c.models.filter((m) => modelOn(m) && (!q || m.model.toLowerCase().includes(q))) }))
    .filter((g) => g.models.length > 0);
}

/** The trigger's text for a value: the display name wherever the model is, else its raw name. */
export function pickedName(connections: ConnectionEntry[], value: ModelRef): string {
  const key = modelKey(value);
  for (const c of connections) for (const m of c.models) if (modelKey(m) === key) return m.display_name;
  return value.model;
}
