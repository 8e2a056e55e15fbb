// The product's mark and the two-letter initials shown in avatars.

// A rounded tile with the letter Z cut out of it (even-odd fill).
const MARK =
  "M420 120H1580A300 300 0 0 1 1880 420V1580A300 300 0 0 1 1580 1880H420A300 300 0 0 1 120 1580V420A300 300 0 0 1 420 120Z" +
  "M560 540V760H1090L540 1280V1460H1440V1240H910L1460 720V540Z";

export function Logo(props: { size?: number; color?: string }) {
  const size = props.size ?? 28;
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 2000 2000"
      role="img"
      aria-label="Zelkora"
      style={{ display: "block", flexShrink: 0 }}
    >
      <path d={MARK} fill={props.color ?? "var(--accent)"} fillRule="evenodd" />
    </svg>
  );
}

// The first two characters as a reader sees them (grapheme clusters), upper-cased: an emoji,
// a flag or a letter with a combining accent counts as one and is never cut in half.
export function initials(name: string): string {
  const segmenter = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  const first: string[] = [];
  if (segmenter) {
    for (const { segment } of segmenter.segment(name)) {
      first.push(segment);
      if (first.length === 2) break;
    }
  } else {
    first.push(...Array.from(name).slice(0, 2));
  }
  return first.join("").toUpperCase();
}
