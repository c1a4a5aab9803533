import { FileStack, FolderKanban, Library, MessagesSquare, Network, type LucideIcon } from 'lucide-react';

export interface NavItem {
  to: string;
  namespace: 'nav' | 'projects';
  labelKey: string;
  Icon: LucideIcon;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { to: '/sessions', namespace: 'nav', labelKey: 'sessions', Icon: MessagesSquare },
  { to: '/projects', namespace: 'projects', labelKey: 'title', Icon: FolderKanban },
  { to: '/library', namespace: 'nav', labelKey: 'library', Icon: Library },
  { to: '/writer', namespace: 'nav', labelKey: 'writer', Icon: FileStack },
  { to: '/graph', namespace: 'nav', labelKey: 'graph', Icon: Network },
];

const LIBRARY_PREFIXES = ['/library', '/notes', '/sources', '/insights', '/memory', '/decisions', '/knowledge'];

const under = (pathname: string, prefix: string) => pathname === prefix || pathname.startsWith(`${prefix}/`);

/** "Library" is active on every document page; the other items on their own path and below. */
export function isNavItemActive(to: string, pathname: string): boolean {
  if (to === '/library') return LIBRARY_PREFIXES.some((prefix) => under(pathname, prefix));
  return under(pathname, to);
}
