// The panel's API types are docs/api.md's, and every call goes through them:
// the generated types match the document, every documented route has a
// shape, and no page builds an /api path of its own.
import { describe, expect, it } from 'vitest';
import apiDoc from '../../../docs/api.md?raw';
import generated from './types.gen.ts?raw';
import { generateTypes } from '../../scripts/gen-api.mjs';
import { pathOf } from '.';

const sources = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../api/**', '!../**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

/** Routes of the JSON API that docs/api.md describes with a heading. */
function documentedRoutes(md: string): string[] {
  return [...md.matchAll(/^### `([A-Z]+) (\/api\/[^`]+)`/gm)].map((m) => `${m[1]} ${m[2]}`);
}

/** The keys of the generated `Routes` interface. */
function shapedRoutes(ts: string): string[] {
  const body = /export interface Routes \{([\s\S]*?)^\}/m.exec(ts)?.[1] ?? '';
  return [...body.matchAll(/^ {2}'([A-Z]+ \/api\/[^']+)':/gm)].map((m) => m[1]);
}

/** Every string or template literal in a source that mentions /api. */
function apiLiterals(text: string): string[] {
  return [...text.matchAll(/(['"`])((?:\\.|(?!\1)[^\\\n])*\/api(?:(?!\1)[^\\\n])*)\1/g)].map((m) => m[2]);
}

describe('API types', () => {
  it('are generated from the current docs/api.md', () => {
    // Run `npm run gen:api` after changing the document's shapes.
    expect(generated).toBe(generateTypes(apiDoc));
  });

  it('give every documented route a shape, and nothing else', () => {
    const documented = documentedRoutes(apiDoc).filter((r) => !/^[A-Z]+ \/api\/$/.test(r));
    expect(documented.length).toBeGreaterThan(50);
    expect(shapedRoutes(generated).sort()).toEqual(documented.sort());
  });
});

describe('API calls', () => {
  it('name documented routes, never paths', () => {
    const routes = new Set(shapedRoutes(generated));
    expect(Object.keys(sources)).toContain('../pages/Ports.tsx');
    const bad: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      for (const lit of apiLiterals(text)) {
        if (/^\.{1,2}\/api$/.test(lit)) continue; // the module's import
        if (!routes.has(lit)) bad.push(`${file}: ${lit}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it('finds the path literals it forbids', () => {
    expect(apiLiterals("api.get('/api/ports'); x(`/api/ports/${id}`); import a from '../api';")).toEqual([
      '/api/ports',
      '/api/ports/${id}',
      '../api',
    ]);
    expect(apiLiterals("call('GET /api/overview')")).toEqual(['GET /api/overview']);
  });

  it('fill in the id and the query', () => {
    const cases: [Parameters<typeof pathOf>, string][] = [
      [['GET /api/ports'], '/api/ports'],
      [['PUT /api/ports/{id}', { id: 'a b/c' }], '/api/ports/a%20b%2Fc'],
      [['POST /api/ports/{id}/plan/reset', { id: 'p1' }], '/api/ports/p1/plan/reset'],
      [['DELETE /api/upstreams/{id}', { id: 'u1', query: { ports: 'move', to: 'u&2', backups: undefined } }], '/api/upstreams/u1?ports=move&to=u%262'],
      [['GET /api/stats/domains', { query: { range: '' } }], '/api/stats/domains'],
    ];
    for (const [args, want] of cases) expect(pathOf(...args)).toBe(want);
    expect(() => pathOf('PUT /api/ports/{id}')).toThrow(/needs an id/);
  });
});
