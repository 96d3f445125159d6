// Every API route the panel calls is one docs/api.md describes, with the
// same method: a route renamed or removed on either side fails here, not in
// an operator's browser.
import { describe, expect, it } from 'vitest';
import apiDoc from '../../docs/api.md?raw';

const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

const documented = new Set([...apiDoc.matchAll(/^### `([A-Z]+) (\/api\/[^`]*)`/gm)].map((m) => `${m[1]} ${m[2]}`));

const METHODS: Record<string, string> = { get: 'GET', post: 'POST', put: 'PUT', del: 'DELETE' };

const HOLE = '\u0000';

/**
 * The text of the string or template literal that starts at `at` (its
 * opening quote), every top-level `${…}` replaced by one HOLE.
 */
function literalAt(text: string, at: number): string {
  const quote = text[at];
  let out = '';
  for (let i = at + 1; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') {
      out += text[++i];
    } else if (c === quote) {
      return out;
    } else if (quote === '`' && c === '$' && text[i + 1] === '{') {
      let depth = 0;
      for (i++; i < text.length; i++) {
        if (text[i] === '{') depth++;
        else if (text[i] === '}' && --depth === 0) break;
      }
      out += HOLE;
    } else {
      out += c;
    }
  }
  return out;
}

/**
 * The route a path names: a segment that starts with a value becomes {id};
 * values glued to the end of a segment (a query made elsewhere) and a
 * literal query are dropped. Null when the path does not start with /api/
 * in the source (a collection passed in, say).
 */
function routeOf(path: string): string | null {
  if (!path.startsWith('/api/')) return null;
  return path
    .replace(/\?.*$/, '')
    .split('/')
    .map((seg) => (seg.startsWith(HOLE) ? '{id}' : seg.replace(/\u0000+$/, '')))
    .join('/');
}

/** "METHOD /api/route" for every call through the client and every feed. */
function calls(): { where: string; route: string }[] {
  const out: { where: string; route: string }[] = [];
  for (const [file, text] of Object.entries(sources)) {
    // api.get<T>('/api/x'), api.post(`/api/x/${id}`, body), ...
    for (const m of text.matchAll(/\bapi\.(get|post|put|del)\s*(?:<[^>(]*(?:<[^>]*>[^>(]*)*>)?\(\s*(?=['`])/g)) {
      const route = routeOf(literalAt(text, m.index! + m[0].length));
      if (route) out.push({ where: `${file}: ${m[0]}`, route: `${METHODS[m[1]]} ${route}` });
    }
    // A collection page saves with POST (new) or PUT (changed) and deletes.
    for (const m of text.matchAll(/\bcollection=["']([^"']+)["']/g)) {
      const base = routeOf(m[1]);
      if (!base) continue;
      for (const route of [`POST ${base}`, `PUT ${base}/{id}`, `DELETE ${base}/{id}`]) {
        out.push({ where: `${file}: ${m[0]}`, route });
      }
    }
    for (const m of text.matchAll(/\buseFeed\s*(?:<[^>(]*>)?\(\s*(?=['`])/g)) {
      const route = routeOf(literalAt(text, m.index! + m[0].length));
      if (route) out.push({ where: `${file}: ${m[0]}`, route: `GET ${route}` });
    }
  }
  return out;
}

describe('API routes', () => {
  it('reads path literals as routes', () => {
    const route = (src: string) => routeOf(literalAt(src, 0));
    expect(route("'/api/ports'")).toBe('/api/ports');
    expect(route('`/api/ports/${encodeURIComponent(p.id!)}/plan/reset`')).toBe('/api/ports/{id}/plan/reset');
    expect(route('`/api/upstreams/${encodeURIComponent(up.id!)}${q}`')).toBe('/api/upstreams/{id}');
    expect(route('`/api/stats/summary${q}`')).toBe('/api/stats/summary');
    expect(route("`/api/stats/domains${range === 'x' ? '' : `?range=${range}`}`")).toBe('/api/stats/domains');
    expect(route('`/api/ws/port-traffic?port=${x}`')).toBe('/api/ws/port-traffic');
    expect(route('`${collection}/x`')).toBeNull();
  });

  it('the panel calls only documented routes, with their methods', () => {
    const found = calls();
    // The scan must see each kind of call (a broken pattern would pass).
    const routes = new Set(found.map((c) => c.route));
    for (const r of ['GET /api/overview', 'POST /api/ports/{id}/plan/reset', 'PUT /api/inbound/mode', 'DELETE /api/upstreams/{id}', 'PUT /api/whitelist/{id}', 'GET /api/ws/live']) {
      expect(routes, r).toContain(r);
    }
    const missing = found.filter((c) => !documented.has(c.route)).map((c) => `${c.route} (${c.where})`);
    expect(missing).toEqual([]);
  });
});
