// The panel's two languages: Vietnamese (the default) and English, chosen per
// browser and kept in localStorage. Every text the panel shows comes from
// messages.ts through t(); numbers are formatted for the same language.
import { en, Key, vi } from './messages';

export type Lang = 'vi' | 'en';
export const LANG_KEY = 'ql_lang';
export const LANGS: Lang[] = ['vi', 'en'];

function storedLang(): Lang {
  try {
    return localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'vi';
  } catch {
    return 'vi';
  }
}

let current: Lang = typeof localStorage === 'undefined' ? 'vi' : storedLang();

export function lang(): Lang {
  return current;
}

/** Sets the language for this page only (tests, and the start of the app). */
export function applyLanguage(l: Lang): void {
  current = l;
  if (typeof document === 'undefined') return;
  document.documentElement.lang = l;
  document.title = t('app.title');
}

/** Keeps the choice for this browser and shows the panel again in it. */
export function switchLang(l: Lang): void {
  localStorage.setItem(LANG_KEY, l);
  window.location.reload();
}

export type Params = Record<string, string | number>;

/** The text of `key` in the current language, with {name} replaced by params.name. */
export function t(key: Key, params?: Params): string {
  const text = (current === 'en' ? en : vi)[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

/** Whether `key` is one of the panel's texts (for codes and names that come from the server). */
export function has(key: string): key is Key {
  return Object.prototype.hasOwnProperty.call(vi, key);
}

/** The label of a value from the server (a mode, kind, action, status...), or the value itself when it has none. */
export function label(prefix: string, value: string): string {
  const k = `${prefix}.${value}`;
  return has(k) ? t(k) : value;
}
