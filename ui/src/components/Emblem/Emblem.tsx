/** The emblem drawn inline in the theme colours. */
export function Emblem({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 400 400" aria-hidden="true" focusable="false">
      <rect width="400" height="400" rx="72" fill="var(--surface)" />
      <path
        d="M118 92h124l58 58v158a20 20 0 0 1-20 20H118a20 20 0 0 1-20-20V112a20 20 0 0 1 20-20z"
        fill="var(--accent)"
      />
      <path d="M242 92v38a20 20 0 0 0 20 20h38z" fill="var(--accent-hover)" />
      <circle cx="196" cy="222" r="58" fill="none" stroke="var(--surface)" strokeWidth="22" />
      <path d="M232 258l44 44" stroke="var(--surface)" strokeWidth="24" strokeLinecap="round" />
    </svg>
  );
}
