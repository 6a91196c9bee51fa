// The routing and tools pages come later; until then their views show only their titles
// (the Tools page already has its approvals, memory and web search sections).
import { ToolSettings } from "./ToolSettings";

export function RoutingView() {
  return (
    <div className="page-scroll">
      <div className="page-column">
        <h1 className="page-title">Routing</h1>
      </div>
    </div>
  );
}

export function ToolsView() {
  return (
    <div className="page-scroll">
      <div className="page-column">
        <h1 className="page-title">Tools</h1>
        <ToolSettings />
      </div>
    </div>
  );
}
