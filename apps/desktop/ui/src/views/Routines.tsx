import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { CircleAlert, Clock, Pause, Pencil, Play, Plus, Trash2 } from "lucide-react";
import type { Agent, Routine } from "../api/types";
import { errorText } from "../api/client";
import { useApp } from "../state/appModel";
import { DAY_NAMES, describeSchedule, formatNextRun } from "../lib/dates";
import { hoursShown, minutesFromHours, newRoutine, runEnded, SCHEDULE_MODES, scheduleForMode, scheduleMode, toggleDay, type ScheduleMode } from "../lib/routines";

export function RoutineAction({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="routine-action" aria-label={label} title={label} onClick={onClick}>
      {children}
    </button>
  );
}

export function RoutineEditor({ initial, onSave, onCancel }: { initial: Routine; onSave: (r: Routine) => Promise<void>; onCancel: () => void }) {
  const [draft, setDraft] = useState<Routine>(initial);
  const [error, setError] = useState<string | null>(null);
  const mode = scheduleMode(draft.schedule);
  const s = draft.schedule;
  const can = draft.name.trim() !== "" && draft.prompt.trim() !== "";
  return (
    <div className="routine-editor">
      <input className="input" autoFocus placeholder="Name, e.g. Morning briefing" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      <textarea
        className="input routine-prompt"
        placeholder="What should the agent do each time? e.g. Summarise yesterday's industry news in 5 bullets."
        value={draft.prompt}
        onChange={(e) => setDraft({ ...draft, prompt: e.target.value })}
      />
      <div className="routine-when">
        <select className="input routine-mode" value={mode} onChange={(e) => setDraft({ ...draft, schedule: scheduleForMode(e.target.value as ScheduleMode, s) })}>
          {SCHEDULE_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.text}
            </option>
          ))}
        </select>
        {s.kind === "daily" ? (
          <input className="input routine-time" type="time" value={s.time} onChange={(e) => setDraft({ ...draft, schedule: { ...s, time: e.target.value } })} />
        ) : (
          <span className="routine-hours">
            every
            <input
              className="input routine-num"
              type="number"
              min={1}
              max={24}
              value={hoursShown(s.minutes)}
              onChange={(e) => setDraft({ ...draft, schedule: { kind: "interval", minutes: minutesFromHours(e.target.value) } })}
            />
            hours
          </span>
        )}
      </div>
      {mode === "custom" && s.kind === "daily" ? (
        <div className="day-row">
          {DAY_NAMES.map((d, i) => (
            <button
              type="button"
              key={d}
              className={"day-btn" + (s.days.includes(i) ? " chosen" : "")}
              onClick={() => setDraft({ ...draft, schedule: { ...s, days: toggleDay(s.days, i) } })}
            >
              {d}
            </button>
          ))}
        </div>
      ) : null}
      {error ? <div className="error-text">{error}</div> : null}
      <div className="routine-buttons">
        <button type="button" className="quiet-btn" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="primary-btn"
          disabled={!can}
          onClick={() => {
            setError(null);
            onSave(draft).catch((e) => setError(errorText(e)));
          }}
        >
          {draft.id ? "Save" : "Add routine"}
        </button>
      </div>
      <p className="routine-note">Routines run while the app is open. Actions that need approval are skipped in unattended runs unless you've chosen “Always allow”.</p>
    </div>
  );
}

export function RoutineList({ agent, onOpenChat }: { agent: Agent; onOpenChat: (id: string) => void }) {
  const { api, refreshChats } = useApp();
  const [list, setList] = useState<Routine[]>([]);
  const [editing, setEditing] = useState<Routine | null>(null);

  const follow = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const reload = useCallback(() => {
    api.routines(agent.id).then(setList, () => setList([]));
  }, [api, agent.id]);

  useEffect(() => {
    reload();
    const timer = setInterval(reload, 30_000);
    return () => {
      clearInterval(timer);
      clearTimeout(follow.current);
    };
  }, [reload]);

  // A run is not streamed to the page: look again every 1.5 s until the
  // routine records the run's end (a minute at most), then reload the chat
  // list so the opened conversation shows what the run wrote.
  const followRun = (before: Routine, tries = 40) => {
    follow.current = setTimeout(() => {
      api.routines(agent.id).then(
        (fresh) => {
          setList(fresh);
          if (runEnded(before, fresh)) refreshChats().catch(() => {});
          else if (tries > 1) followRun(before, tries - 1);
        },
        () => {},
      );
    }, 1500);
  };

  const save = async (r: Routine) => {
    await api.saveRoutine(r);
    setEditing(null);
    reload();
  };
  const runNow = async (r: Routine) => {
    try {
      const chat = await api.runRoutine(r.id);
      refreshChats().catch(() => {});
      onOpenChat(chat);
      clearTimeout(follow.current);
      followRun(r);
    } catch (e) {
      console.error("running the routine failed:", e);
    }
  };
  const remove = async (r: Routine) => {
    if (!window.confirm("Delete the routine “" + r.name + "”?")) return;
    try {
      await api.deleteRoutine(r.id);
      reload();
    } catch (e) {
      console.error("deleting the routine failed:", e);
    }
  };

  return (
    <section className="details-section">
      <div className="details-section-head">
        <span className="details-title">Routines</span>
        {editing ? null : (
          <button type="button" className="icon-action" aria-label="New routine" title="New routine" onClick={() => setEditing(newRoutine(agent.id))}>
            <Plus size={15} />
          </button>
        )}
      </div>
      <div className="details-section-body">
        {editing ? <RoutineEditor key={editing.id || "new"} initial={editing} onSave={save} onCancel={() => setEditing(null)} /> : null}
        {!editing && list.length === 0 ? (
          <p className="faint-13 relaxed">Give {agent.name} a recurring task, like a morning briefing or a weekly report. Each run is posted to its own conversation.</p>
        ) : null}
        <ul className="routine-list">
          {list.map((r) => (
            <li key={r.id} className="routine-row">
              {r.enabled ? <Clock size={16} className="tone-ok" /> : <Pause size={16} className="tone-faint" />}
              <button type="button" className="routine-open" onClick={() => r.chat_id && onOpenChat(r.chat_id)}>
                <span className="routine-name">{r.name}</span>
                <span className="routine-sched">
                  {r.enabled ? describeSchedule(r.schedule) : "Paused"}
                  {r.enabled && r.next_run ? " · next " + formatNextRun(r.next_run) : ""}
                </span>
                {r.last_status && r.last_status !== "ok" ? (
                  <span className="routine-failed" title={r.last_status}>
                    <CircleAlert size={11} /> Last run failed
                  </span>
                ) : null}
              </button>
              <span className="routine-actions">
                <RoutineAction label="Run now" onClick={() => void runNow(r)}>
                  <Play size={13} />
                </RoutineAction>
                {r.enabled ? (
                  <RoutineAction label="Pause" onClick={() => void save({ ...r, enabled: false }).catch(() => {})}>
                    <Pause size={13} />
                  </RoutineAction>
                ) : (
                  <RoutineAction label="Resume" onClick={() => void save({ ...r, enabled: true }).catch(() => {})}>
                    <Clock size={13} />
                  </RoutineAction>
                )}
                <RoutineAction label="Edit" onClick={() => setEditing({ ...r })}>
                  <Pencil size={13} />
                </RoutineAction>
                <RoutineAction label="Delete" onClick={() => void remove(r)}>
                  <Trash2 size={13} />
                </RoutineAction>
              </span>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
