// The provider dialog's inline checks. They only inform: saving is never blocked by them.

/** The fixed prefix of OpenAI secret keys. */
export const OPENAI_KEY_PREFIX = 'sk-';

export type KeyHint = 'key_hint_incomplete' | 'key_hint_ok';
export type UrlHint = 'url_hint_incomplete' | 'url_hint_ok' | 'url_local_address';

/** Null while the field is empty. */
export function keyHint(provider: string, key: string): KeyHint | null {
  if (!key) return null;
  if (/\s/.test(key)) return 'key_hint_incomplete';
  if (provider === 'openai' && !key.startsWith(OPENAI_KEY_PREFIX)) return 'key_hint_incomplete';
  return 'key_hint_ok';
}

/** The providers that only reach public servers. */
const PUBLIC_ONLY = new Set(['api', 'openrouter']);
const LOCAL_NAME_SUFFIXES = ['.localhost', '.local', '.internal', '.localdomain', '.home.arpa'];

/**
 * Null while the field is empty. For the providers that only reach public servers ("api",
 * "openrouter"), an address the server would refuse as this computer's or a private
 * network's is said so, as far as the address itself tells (a name that resolves to such
 * an address is only known to the server).
 */
export function urlHint(url: string, provider?: string): UrlHint | null {
  if (!url) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return 'url_hint_incomplete';
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return 'url_hint_incomplete';
  if (provider !== undefined && PUBLIC_ONLY.has(provider) && isLocalOrPrivateHost(parsed.hostname)) return 'url_local_address';
  return 'url_hint_ok';
}

// IPv4 blocks that are not public: [first address as a number, prefix length].
const NON_PUBLIC_V4: ReadonlyArray<readonly [number, number]> = [
  [v4(0, 0, 0, 0), 8],
  [v4(10, 0, 0, 0), 8],
  [v4(100, 64, 0, 0), 10],
  [v4(127, 0, 0, 0), 8],
  [v4(169, 254, 0, 0), 16],
  [v4(172, 16, 0, 0), 12],
  [v4(192, 0, 0, 0), 24],
  [v4(192, 0, 2, 0), 24],
  [v4(192, 168, 0, 0), 16],
  [v4(198, 18, 0, 0), 15],
  [v4(198, 51, 100, 0), 24],
  [v4(203, 0, 113, 0), 24],
  [v4(224, 0, 0, 0), 4],
  [v4(240, 0, 0, 0), 4],
];

function v4(a: number, b: number, c: number, d: number): number {
  return ((a << 24) >>> 0) + (b << 16) + (c << 8) + d;
}

function v4NonPublic(address: number): boolean {
  return NON_PUBLIC_V4.some(([base, bits]) => address >>> (32 - bits) === base >>> (32 - bits));
}

/** The eight 16-bit groups of an IPv6 address as the URL parser writes it (no brackets), or null. */
function v6Groups(text: string): number[] | null {
  let body = text;
  const dotted = /(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(body);
  if (dotted) {
    const [a, b, c, d] = dotted.slice(1).map(Number) as [number, number, number, number];
    body = `${body.slice(0, dotted.index)}${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`;
  }
  const halves = body.split('::');
  if (halves.length > 2) return null;
  const read = (part: string) => (part === '' ? [] : part.split(':').map((g) => (/^[0-9a-f]{1,4}$/i.test(g) ? parseInt(g, 16) : Number.NaN)));
  const head = read(halves[0]!);
  const tail = halves.length === 2 ? read(halves[1]!) : [];
  const gap = 8 - head.length - tail.length;
  if (gap < 0 || (halves.length === 1 && gap !== 0)) return null;
  const groups = [...head, ...Array<number>(gap).fill(0), ...tail];
  return groups.some(Number.isNaN) ? null : groups;
}

function v6NonPublic(groups: number[]): boolean {
  const zeros = (n: number) => groups.slice(0, n).every((g) => g === 0);
  // IPv4-mapped and IPv4-compatible addresses (:: and ::1 among them) follow the IPv4 table
  if ((zeros(5) && groups[5] === 0xffff) || zeros(6)) return v4NonPublic(((groups[6]! << 16) >>> 0) + groups[7]!);
  const first = groups[0]!;
  return (first & 0xff00) === 0xff00 || (first & 0xfe00) === 0xfc00 || (first & 0xffc0) === 0xfe80;
}

/** Whether a URL's host names this computer, a local or internal name, or a non-public address. */
export function isLocalOrPrivateHost(hostname: string): boolean {
  const host = hostname.replace(/\.+$/, '').toLowerCase();
  if (host === 'localhost' || LOCAL_NAME_SUFFIXES.some((suffix) => host.endsWith(suffix))) return true;
  if (host.startsWith('[') && host.endsWith(']')) {
    const groups = v6Groups(host.slice(1, -1));
    return groups !== null && v6NonPublic(groups);
  }
  const octets = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!octets) return false;
  const [a, b, c, d] = octets.slice(1).map(Number) as [number, number, number, number];
  return v4NonPublic(v4(a, b, c, d));
}
