import { AVATAR_COLOURS, AVATAR_GEOMETRY as G, glyphPattern, highlightPixel, type AvatarLike } from "../lib/avatar";

// A few steps of the fade rather than a smooth one: a smooth fade has the
// window drawn again on every frame (see the motion rules of the stylesheet).
const PULSE = "1;0.75;0.5;0.25;0.5;0.75";

export function AgentAvatar({ agent, size = 40, pulse = false }: { agent: AvatarLike; size?: number; pulse?: boolean }) {
  const pattern = glyphPattern(agent);
  const lit = highlightPixel(pattern);
  const colour = agent.color || AVATAR_COLOURS[0];
  const cells = [];
  for (let r = 0; r < 5; r++) {
    for (let k = 0; k < 4; k++) {
      const x = G.left + k * (G.c + G.gap);
      const y = G.top + r * (G.c + G.gap);
      const on = pattern[r][k] === "#";
      const hot = !!lit && lit.row === r && lit.col === k;
      cells.push(
        on ? (
          <rect key={r * 4 + k} x={x} y={y} width={G.c} height={G.c} rx={G.radius} fill={hot ? colour : "#EDEEF2"}>
            {hot && pulse ? <animate attributeName="opacity" values={PULSE} calcMode="discrete" dur="1.2s" repeatCount="indefinite" /> : null}
          </rect>
        ) : (
          <rect key={r * 4 + k} x={x + 0.3} y={y + 0.3} width={G.c - 0.6} height={G.c - 0.6} rx={G.radius} fill="none" stroke="#4A4F5C" strokeWidth={0.6} opacity={0.7} />
        ),
      );
    }
  }
  return (
    <svg viewBox="0 0 40 40" width={size} height={size} className="avatar" role="img" aria-label={agent.name + " avatar"}>
      <rect width={40} height={40} rx={9} fill="#0B0B0C" />
      <rect x={0.5} y={0.5} width={39} height={39} rx={8.5} fill="none" stroke="#ffffff" strokeOpacity={0.06} />
      {cells}
    </svg>
  );
}
