// WebSocket feeds with the panel's reconnection rule: after a close or a
// failed open wait 3 s × 2^n (at most 30 s), n = failures since the last open.
import { useEffect, useRef, useState } from 'react';
import { feedURL, Message, Query, Route } from './api';
import { reconnectDelay } from './format';

export type FeedState = 'connecting' | 'open' | 'closed';

/** Routes that are WebSocket feeds. */
type FeedRoute = { [R in Route]: Message<R> extends never ? never : R }[Route];

export function useFeed<R extends FeedRoute>(route: R, query: Query<R> | undefined, onMessage: (m: Message<R>) => void): FeedState {
  const path = feedURL(route, query);
  const [state, setState] = useState<FeedState>('connecting');
  const handler = useRef(onMessage);
  handler.current = onMessage;
  useEffect(() => {
        let stopped = false;
    let failures = 0;
    let ws: WebSocket | null = null;
    let timer = 0;
    const connect = () => {
      setState('connecting');
      ws = new WebSocket(path);
      ws.onopen = () => {
        failures = 0;
        setState('open');
      };
      ws.onmessage = (ev) => {
        try {
          handler.current(JSON.parse(ev.data as string) as Message<R>);
        } catch {
          /* a message that is not JSON is dropped */
        }
      };
      ws.onclose = () => {
        if (stopped) return;
        setState('closed');
        timer = window.setTimeout(connect, reconnectDelay(failures));
        failures++;
      };
    };
    connect();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      ws?.close();
    };
  }, [path]);
  return state;
}
