// Time-series charts on uPlot: a line chart and a stacked area chart.
import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { fmtBytes } from './format';

export interface Series {
  label: string;
  color: string;
}

const axisStyle = { stroke: '#9aa4b2', grid: { stroke: '#2a3140' }, ticks: { stroke: '#2a3140' } };

/** Sums series so that each one is drawn on top of those before it. */
export function stack(data: number[][]): number[][] {
  const out: number[][] = [];
  data.forEach((s, i) => {
    out.push(s.map((v, j) => v + (i > 0 ? out[i - 1][j] : 0)));
  });
  return out;
}

export function TimeChart({
  xs,
  ys,
  series,
  stacked = false,
  height = 220,
  label,
  onDrawn,
}: {
  xs: number[];
  ys: number[][];
  series: Series[];
  stacked?: boolean;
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
      scales: { x: { time: true } },
      axes: [
        { ...axisStyle },
        { ...axisStyle, size: 70, values: (_u, vals) => vals.map((v) => fmtBytes(v) + '/s') },
      ],
      series: [
        {},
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
  }, [series.length, stacked, height]);

  useEffect(() => {
    plot.current?.setData([xs, ...(stacked ? stack(ys) : ys)] as uPlot.AlignedData);
  }, [xs, ys, stacked]);

  return <div className="chart" ref={box} role="img" aria-label={label} />;
}
