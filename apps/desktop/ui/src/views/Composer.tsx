import { useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { ArrowUp, FileText, Plus, Square, X } from "lucide-react";
import type { Attachment, ModelRef } from "../api/types";
import { ModelPicker } from "./ModelPicker";
import { prepareMarkdownWorker } from "./StreamedMarkdown";

export const ATTACHMENT_LIMIT = 25 * 1024 * 1024;

export function readAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      const comma = url.indexOf(",");
      resolve(comma < 0 ? "" : url.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

/** What sending gives for a draft, or null when sending is refused. */
export function composeSend(busy: boolean, draft: string, files: Attachment[]): string | null {
  const text = draft.trim();
  if (busy || (!text && files.length === 0)) return null;
  return text || "See the attached file.";
}

export interface ComposerProps {
  busy: boolean;
  pinned: ModelRef | null;
  onPin: (m: ModelRef | null) => void;
  onSend: (text: string, images: string[], files: Attachment[]) => void;
  onStop: () => void;
  autoFocus?: boolean;
  placeholder?: string;
}

export function Composer({ busy, pinned, onPin, onSend, onStop, autoFocus, placeholder }: ComposerProps) {
  const [draft, setDraft] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [files, setFiles] = useState<Attachment[]>([]);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const chooser = useRef<HTMLInputElement>(null);

  const grow = () => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.max(36, Math.min(220, el.scrollHeight)) + "px";
  };

  const send = () => {
    const text = composeSend(busy, draft, files);
    if (text === null) return;
    onSend(text, images, files);
    setDraft("");
    setImages([]);
    setFiles([]);
    requestAnimationFrame(grow);
  };

  const addFiles = async (list: File[]) => {
    setError(null);
    const big = list.filter((f) => f.size > ATTACHMENT_LIMIT);
    if (big.length) setError(big.map((f) => f.name).join(", ") + ": files are limited to 25 MB");
    const ok = list.filter((f) => f.size <= ATTACHMENT_LIMIT);
    const read = await Promise.all(
      ok.map(async (f) => ({ f, data: await readAsBase64(f).catch(() => null) })),
    );
    // A file that cannot be read is left out rather than sent empty.
    const newImages = read.filter((r) => r.data && r.f.type.startsWith("image/")).map((r) => r.data as string);
    const newFiles = read.filter((r) => r.data !== null && !r.f.type.startsWith("image/")).map((r) => ({ name: r.f.name, data: r.data as string }));
    if (newImages.length) setImages((cur) => [...cur, ...newImages]);
    if (newFiles.length) setFiles((cur) => [...cur, ...newFiles]);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (e.dataTransfer.files.length) void addFiles(Array.from(e.dataTransfer.files));
  };
  const onPaste = (e: ClipboardEvent) => {
    if (e.clipboardData.files.length) {
      e.preventDefault();
      void addFiles(Array.from(e.clipboardData.files));
    }
  };
  const canSend = composeSend(false, draft, files) !== null;

  return (
    <div className="composer-wrap">
      <div className="composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
        {files.length || images.length ? (
          <div className="attach-row">
            {files.map((f, i) => (
              <div key={"f" + i} className="attach-tile">
                <FileText size={18} className="tone-accent" />
                <span className="attach-name">{f.name}</span>
                <button type="button" className="attach-remove" aria-label={"Remove " + f.name} onClick={() => setFiles((cur) => cur.filter((_, j) => j !== i))}>
                  <X size={11} />
                </button>
              </div>
            ))}
            {images.map((img, i) => (
              <div key={"i" + i} className="attach-thumb">
                <img src={"data:image/png;base64," + img} alt="" />
                <button type="button" className="attach-remove" aria-label="Remove image" onClick={() => setImages((cur) => cur.filter((_, j) => j !== i))}>
                  <X size={11} />
                </button>
              </div>
            ))}
          </div>
        ) : null}
        <div className="composer-row">
          <button type="button" className="round-btn attach-btn" aria-label="Attach files" title="Attach images or files" onClick={() => chooser.current?.click()}>
            <Plus size={18} />
          </button>
          <input
            ref={chooser}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const list = Array.from(e.target.files ?? []);
              e.target.value = "";
              void addFiles(list);
            }}
          />
          <textarea
            ref={field}
            className="composer-field"
            rows={1}
            value={draft}
            autoFocus={autoFocus}
            placeholder={placeholder ?? "Message"}
            onChange={(e) => {
              setDraft(e.target.value);
              // While the question is typed the worker starts and compiles
              // its parser, which on a slow machine the first answer waits for.
              prepareMarkdownWorker();
              grow();
            }}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
          />
          <ModelPicker value={pinned} onChange={onPin} align="right" />
          {busy ? (
            <button type="button" className="round-btn send-btn" aria-label="Stop" onClick={onStop}>
              <Square size={14} fill="currentColor" />
            </button>
          ) : (
            <button type="button" className="round-btn send-btn" aria-label="Send" disabled={!canSend} onClick={send}>
              <ArrowUp size={18} />
            </button>
          )}
        </div>
      </div>
      {error ? <div className="composer-error">{error}</div> : null}
      <div className="composer-note">Agents are AI. Replies are generated by AI models and can be wrong.</div>
    </div>
  );
}
