// A small client-side router over the History API.
import { useSyncExternalStore } from 'react';

const listeners = new Set<() => void>();

export function navigate(path: string, replace = false): void {
  if (path === window.location.pathname + window.location.search) return;
  if (replace) window.history.replaceState(null, '', path);
  else window.history.pushState(null, '', path);
  listeners.forEach((l) => l());
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  window.addEventListener('popstate', l);
  return () => {
    listeners.delete(l);
    window.removeEventListener('popstate', l);
  };
}

/** The current path; re-read after subscribing, so early navigations are not lost. */
export function usePath(): string {
  return useSyncExternalStore(subscribe, () => window.location.pathname);
}
