// Two small marks of the writer pages, drawn here so that the shared icon
// chunk, which every page loads, does not grow for them.

const common = {
  width: 14,
  height: 14,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 2,
  strokeLinecap: 'round' as const,
  strokeLinejoin: 'round' as const,
  'aria-hidden': true,
};

export function LockMark() {
  return (
    <svg {...common}>
      <rect x="5" y="11" width="14" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </svg>
  );
}

export function HandleMark() {
  return (
    <svg {...common} width={16} height={16}>
      {[5, 12, 19].flatMap((y) => [<circle key={`a${y}`} cx="9" cy={y} r="1" />, <circle key={`b${y}`} cx="15" cy={y} r="1" />])}
    </svg>
  );
}
