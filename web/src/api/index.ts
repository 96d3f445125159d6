// The panel's one way to the server. Every call names a documented route
// ("PUT /api/ports/{id}") and gets that route's body, query and answer types,
// which are generated from docs/api.md: a route or key the document does not
// have does not compile, and no page writes an /api path of its own.
import { request, session } from './client';
import type { Port, ResourceProxy, Routes, Upstream } from './types.gen';

export { ApiError, errorText, MODE_KEY, session } from './client';
export type * from './types.gen';

export type Route = keyof Routes;

/** What upstreams and resource proxies share: an outside proxy with a live check. */
export type ProxyRecord = Pick<Upstream, keyof Upstream & keyof ResourceProxy>;
/** A port as the panel holds it: the list's keys are there when it came from GET /api/ports. */
export type PortRow = Port & Partial<Omit<Answer<'GET /api/ports'>[number], keyof Port>>;
type Spec<R extends Route> = Routes[R];
type Has<R extends Route, K extends string> = K extends keyof Spec<R> ? true : false;
type Field<R extends Route, K extends string> = K extends keyof Spec<R> ? Spec<R>[K] : never;

/** The answer of a route (undefined for a 204). */
export type Answer<R extends Route> = Has<R, 'res'> extends true ? Field<R, 'res'> : never;
/** What a WebSocket route sends. */
export type Message<R extends Route> = Has<R, 'msg'> extends true ? Field<R, 'msg'> : never;
/** A route's request body. */
export type Body<R extends Route> = Field<R, 'body'>;
/** A route's query keys. */
export type Query<R extends Route> = Field<R, 'query'>;

type Params<R extends Route> = (R extends `${string}{id}${string}` ? { id: string } : { id?: never }) &
  (Has<R, 'body'> extends true ? { body: Field<R, 'body'> } : { body?: never }) &
  (Has<R, 'query'> extends true ? { query?: Field<R, 'query'> } : { query?: never });

// The parameters may be left out only when the route needs none.
type Args<R extends Route> = {} extends Params<R> ? [params?: Params<R>] : [params: Params<R>];

/** The concrete path of a route: its {id} filled in, its query appended (empty values left out). */
export function pathOf(route: Route, params: { id?: string; query?: object } = {}): string {
  let path = route.slice(route.indexOf(' ') + 1);
  if (path.includes('{id}')) {
    if (params.id === undefined) throw new Error(`${route} needs an id`);
    path = path.replace('{id}', encodeURIComponent(params.id));
  }
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params.query ?? {})) if (v !== undefined && v !== '') q.set(k, String(v));
  const qs = q.toString();
  return qs ? `${path}?${qs}` : path;
}

/** Calls a route: call('PUT /api/ports/{id}', { id, body }). */
export function call<R extends Route>(route: R, ...[params]: Args<R>): Promise<Answer<R>> {
  const p = (params ?? {}) as { id?: string; body?: unknown; query?: object };
  return request<Answer<R>>(route.slice(0, route.indexOf(' ')), pathOf(route, p), p.body);
}

/** The WebSocket address of a feed route. */
export function feedURL<R extends Route>(route: R, query?: Field<R, 'query'>): string {
  const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${window.location.host}${pathOf(route, { query: query as object | undefined })}`;
}

export async function login(username: string, password: string): Promise<void> {
  await call('POST /api/login', { body: { username, password } });
  session.set();
}

export async function logout(): Promise<void> {
  try {
    await call('POST /api/logout');
  } finally {
    session.clear();
  }
}

/** Changes the password; every session ends with it, this one included. */
export async function changePassword(oldPassword: string, newPassword: string): Promise<void> {
  await call('POST /api/change-password', { body: { oldPassword, newPassword } });
  session.clear();
}

// Collections: the record kinds the panel lists and edits with the same
// create, update and delete routes. The names come from the routes, so a
// collection exists only while all three are documented.
type CollectionOf<R> = R extends `POST /api/${infer C}`
  ? `PUT /api/${C}/{id}` extends Route
    ? `DELETE /api/${C}/{id}` extends Route
      ? C
      : never
    : never
  : never;
export type Collection = CollectionOf<Route>;
export type RecordOf<C extends Collection> = Answer<`PUT /api/${C}/{id}` & Route>;
/** Collections whose records the server can check live. */
export type CheckableCollection = {
  [C in Collection]: `POST /api/${C}/{id}/check-live` extends Route ? C : never;
}[Collection];

/** Saves a record: PUT when it has an id, else POST. */
export function saveRecord<C extends Collection>(collection: C, rec: RecordOf<C>): Promise<RecordOf<C>> {
  const id = (rec as { id?: string }).id;
  return id
    ? request<RecordOf<C>>('PUT', pathOf(`PUT /api/${collection}/{id}` as Route, { id }), rec)
    : request<RecordOf<C>>('POST', pathOf(`POST /api/${collection}` as Route), rec);
}

export function deleteRecord(collection: Collection, id: string): Promise<void> {
  return request<void>('DELETE', pathOf(`DELETE /api/${collection}/{id}` as Route, { id }));
}

export function checkLive<C extends CheckableCollection>(collection: C, id: string): Promise<RecordOf<C>> {
  return request<RecordOf<C>>('POST', pathOf(`POST /api/${collection}/{id}/check-live` as Route, { id }));
}
