// Shared widgets: toasts, loading with retry, polling, copy buttons and a
// windowed table that stays smooth with thousands of rows.
import { createContext, ReactNode, useCallback, useContext, useEffect, useRef, useState } from 'react';
import { errorText } from './api';
import { label, lang, LANGS, switchLang, t } from './i18n';

type ToastKind = 'ok' | 'err';
interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}
const ToastCtx = createContext<(kind: ToastKind, text: string) => void>(() => {});

export const TOAST_MS = 4200;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const push = useCallback((kind: ToastKind, text: string) => {
    const id = next.current++;
    // The same message twice at once (several loads failing together) shows once.
    setToasts((t) => (t.some((x) => x.text === text && x.kind === kind) ? t : [...t, { id, kind, text }]));
    window.setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), TOAST_MS);
  }, []);
  return (
    <ToastCtx.Provider value={push}>
      {children}
      <div className="toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`toast toast-${t.kind}`} data-testid={`toast-${t.kind}`}>
            {t.text}
          </div>
        ))}
      </div>
    </ToastCtx.Provider>
  );
}

export function useToast() {
  const push = useContext(ToastCtx);
  return {
    ok: (text: string, detail?: string) => push('ok', detail ? `${text}\n${detail}` : text),
    err: (e: unknown) => push('err', errorText(e)),
  };
}

export interface Loaded<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
  set: (d: T) => void;
}

/** Loads once on mount (and every periodMs when given and not paused). */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = [], periodMs = 0, paused = false): Loaded<T> {
  const [data, setData] = useState<T>();
  const [error, setError] = useState<string>();
  const [loading, setLoading] = useState(true);
  const [tick, setTick] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const toast = useContext(ToastCtx);
  const failing = useRef(false);
  useEffect(() => {
    let alive = true;
    let timer = 0;
    const run = async () => {
      try {
        const d = await loadRef.current();
        if (!alive) return;
        setData(d);
        setError(undefined);
        failing.current = false;
      } catch (e) {
        if (!alive) return;
        const msg = errorText(e);
        setError(msg);
        // A failed load is toasted once, not on every refresh while it lasts.
        if (!failing.current) toast('err', msg);
        failing.current = true;
      } finally {
        if (alive) {
          setLoading(false);
          if (periodMs > 0 && !paused) timer = window.setTimeout(run, periodMs);
        }
      }
    };
    run();
    return () => {
      alive = false;
      window.clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, tick, periodMs, paused]);
  return { data, error, loading, reload: () => setTick((t) => t + 1), set: setData };
}

/** The page's loading failure with a retry button. */
export function LoadError({ error, retry }: { error: string; retry: () => void }) {
  return (
    <div className="load-error" role="alert">
      <span>{t('load.failed', { error })}</span>
      <button type="button" onClick={retry}>
        {t('load.retry')}
      </button>
    </div>
  );
}

export function Loading() {
  return <div className="muted">{t('load.loading')}</div>;
}

export function Card({ title, children, actions }: { title?: ReactNode; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className="card">
      {(title || actions) && (
        <div className="card-head">
          {title && <h2>{title}</h2>}
          {actions && <div className="actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export const COPIED_MS = 1200;

export function CopyButton({ text, label: caption }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const toast = useToast();
  const copy = async () => {
    try {
      if (navigator.clipboard && window.isSecureContext) await navigator.clipboard.writeText(text);
      else {
        const ta = document.createElement('textarea');
        ta.value = text;
        document.body.appendChild(ta);
        ta.select();
        document.execCommand('copy');
        ta.remove();
      }
      setCopied(true);
      window.setTimeout(() => setCopied(false), COPIED_MS);
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <button type="button" className="small" onClick={copy}>
      {copied ? t('copy.done') : caption ?? t('copy.copy')}
    </button>
  );
}

/** Shows only the rows in view; rows must be of one fixed height. */
export function VirtualRows<T>({
  rows,
  rowHeight,
  height,
  header,
  render,
  rowKey,
  label,
}: {
  rows: T[];
  rowHeight: number;
  height: number;
  header: ReactNode;
  render: (r: T) => ReactNode;
  rowKey: (r: T) => string;
  label: string;
}) {
  const [top, setTop] = useState(0);
  const first = Math.max(0, Math.floor(top / rowHeight) - 5);
  const count = Math.ceil(height / rowHeight) + 10;
  const shown = rows.slice(first, first + count);
  // Always a keyboard-reachable region: it scrolls down with many rows, and
  // sideways on a narrow screen.
  return (
    <div
      className="vscroll"
      style={{ maxHeight: height }}
      onScroll={(e) => setTop((e.target as HTMLDivElement).scrollTop)}
      tabIndex={0}
      role="region"
      aria-label={label}
    >
      <table className="table" aria-label={label}>
        <thead>{header}</thead>
        <tbody>
          {first > 0 && (
            <tr aria-hidden="true" style={{ height: first * rowHeight }}>
              <td colSpan={99} />
            </tr>
          )}
          {shown.map((r) => (
            <tr key={rowKey(r)} style={{ height: rowHeight }}>
              {render(r)}
            </tr>
          ))}
          {first + shown.length < rows.length && (
            <tr aria-hidden="true" style={{ height: (rows.length - first - shown.length) * rowHeight }}>
              <td colSpan={99} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="hint">{hint}</span>}
    </label>
  );
}

/** A status from the server (active, idle, down, online, offline, unknown) in the panel's words. */
export function StatusBadge({ status, text }: { status?: string; text?: string }) {
  const s = status || 'unknown';
  return <span className={`badge badge-${s}`}>{text ?? label('status', s)}</span>;
}

export function downloadText(name: string, text: string, type: string): void {
  const blob = new Blob([text], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const LANG_NAMES = { vi: 'Tiếng Việt', en: 'English' };

/** The language switch: each language named in itself; the choice is kept per browser. */
export function LangSwitch() {
  return (
    <select
      className="lang-switch"
      aria-label={t('lang.label')}
      value={lang()}
      onChange={(e) => switchLang(e.target.value === 'en' ? 'en' : 'vi')}
      data-testid="lang-switch"
    >
      {LANGS.map((l) => (
        <option key={l} value={l} lang={l}>
          {LANG_NAMES[l]}
        </option>
      ))}
    </select>
  );
}
