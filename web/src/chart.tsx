// Time-series charts on uPlot: a line chart and a stacked area chart, with
// time ticks on whole seconds in the panel's language, value axes as wide as
// their longest label, and a plain "no data yet" instead of an empty box.
import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { fmtBytes, fmtClock } from './format';
import { t } from './i18n';

export interface Series {
  label: string;
  color: string;
}

const axisStyle = { stroke: '#9aa4b2', grid: { stroke: '#2a3140' }, ticks: { stroke: '#2a3140' } };

// Tick steps in seconds: never a fraction of one.
export const TIME_INCRS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800];

/** Sums series so that each one is drawn on top of those before it. */
export function stack(data: number[][]): number[][] {
  const out: number[][] = [];
  data.forEach((s, i) => {
    out.push(s.map((v, j) => v + (i > 0 ? out[i - 1][j] : 0)));
  });
  return out;
}

/** An axis as wide as its longest label (measured in the axis font) plus its ticks and gap. */
function fitAxis(u: uPlot, values: string[], axisIdx: number, cycleNum: number): number {
  const axis = u.axes[axisIdx] as uPlot.Axis & { _size?: number; font?: unknown };
  // After two passes keep the size, so that labels that change with the size cannot make it oscillate.
  if (cycleNum > 1 && axis._size) return axis._size;
  let size = (axis.ticks?.size ?? 10) + (axis.gap ?? 5);
  const longest = (values ?? []).reduce((a, v) => (v.length > a.length ? v : a), '');
  if (longest) {
    const font = Array.isArray(axis.font) ? axis.font[0] : axis.font;
    if (typeof font === 'string') u.ctx.font = font;
    size += u.ctx.measureText(longest).width / (window.devicePixelRatio || 1);
  }
  return Math.ceil(size) + 4;
}

export function TimeChart({
  xs,
  ys,
  series,
  stacked = false,
  live = false,
  windowSec,
  height = 220,
  label,
  onDrawn,
}: {
  xs: number[];
  ys: number[][];
  series: Series[];
  stacked?: boolean;
  /** Seconds on the time axis (a live chart spans minutes, not days). */
  live?: boolean;
  /**
   * The time the chart spans, in seconds, ending at the newest point (or
   * now): a chart with one or two points still gets whole-second ticks.
   */
  windowSec: number;
  height?: number;
  label: string;
  onDrawn?: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const raw = useRef<number[][]>(ys);
  raw.current = ys;
  const drawn = useRef(onDrawn);
  drawn.current = onDrawn;

  useEffect(() => {
    const el = box.current!;
    const opts: uPlot.Options = {
      width: Math.max(300, el.clientWidth),
      height,
      legend: { show: true },
      cursor: { drag: { x: false, y: false } },
      scales: {
        x: {
          time: true,
          range: (_u, _min, max) => {
            const end = max ?? Date.now() / 1000;
            return [end - windowSec, end];
          },
        },
      },
      axes: [
        {
          ...axisStyle,
          incrs: TIME_INCRS,
          values: (u, splits) => {
            const span = (u.scales.x.max ?? 0) - (u.scales.x.min ?? 0);
            return splits.map((v) => fmtClock(v, { seconds: live, date: span > 2 * 86400 }));
          },
        },
        { ...axisStyle, size: fitAxis, values: (_u, vals) => vals.map((v) => fmtBytes(v) + '/s') },
      ],
      series: [
        {
          label: t('chart.time'),
          value: (_u: uPlot, v: number | null) => (v == null ? '—' : fmtClock(v, { seconds: true, date: !live })),
        },
        ...series.map((s, i) => ({
          label: s.label,
          stroke: s.color,
          fill: stacked ? s.color + '99' : s.color + '22',
          width: 1.5,
          points: { show: false },
          value: (_u: uPlot, _v: number, _si: number, idx: number | null) =>
            idx == null ? '—' : fmtBytes(raw.current[i]?.[idx] ?? 0) + '/s',
        })),
      ],
      hooks: {
        draw: [
          () => {
            if (performance.getEntriesByName('ql-chart-drawn').length === 0) performance.mark('ql-chart-drawn');
            drawn.current?.();
          },
        ],
      },
    };
    if (stacked) {
      opts.bands = series.slice(1).map((_, i) => ({ series: [i + 2, i + 1] as [number, number] }));
    }
    plot.current = new uPlot(opts, [xs, ...(stacked ? stack(ys) : ys)] as uPlot.AlignedData, el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: Math.max(300, el.clientWidth), height }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [series.length, stacked, height, live, windowSec]);

  useEffect(() => {
    plot.current?.setData([xs, ...(stacked ? stack(ys) : ys)] as uPlot.AlignedData);
  }, [xs, ys, stacked]);

  return (
    <div className="chart-wrap">
      <div className="chart" ref={box} role="img" aria-label={label} />
      {xs.length === 0 && (
        <div className="chart-empty" data-testid="chart-empty">
          {t('chart.noData')}
        </div>
      )}
    </div>
  );
}
