// Icons the panel ships as inline SVG, so they never depend on a font having
// the glyph (a missing glyph shows as an empty box).
const props = { width: 12, height: 12, viewBox: '0 0 12 12', 'aria-hidden': true, focusable: false } as const;

export function PauseIcon() {
  return (
    <svg {...props} className="icon">
      <rect x="2" y="1.5" width="3" height="9" rx="0.5" fill="currentColor" />
      <rect x="7" y="1.5" width="3" height="9" rx="0.5" fill="currentColor" />
    </svg>
  );
}

export function PlayIcon() {
  return (
    <svg {...props} className="icon">
      <path d="M3 1.5v9l7-4.5z" fill="currentColor" />
    </svg>
  );
}

export function MenuIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false" className="icon">
      <path d="M2 4h12M2 8h12M2 12h12" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
    </svg>
  );
}
