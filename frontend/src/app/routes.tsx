import { lazy, Suspense, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import { Navigate, type RouteObject } from 'react-router';
import { useTranslations } from 'use-intl';
import { AppShellSkeleton } from '../components/AppShellSkeleton';
import { LoadingState } from '../components/LoadingState';
import { CatchAllNotFound, LegacyInsightRedirect, NotFoundPage, RouteErrorPage } from './NotFound';

// Every layout and page group is its own chunk, loaded on first use.

function fromGroup<M, K extends keyof M>(load: () => Promise<M>, name: K): LazyExoticComponent<ComponentType> {
  return lazy(async () => ({ default: (await load())[name] as ComponentType }));
}

const AuthLayout = lazy(() => import('../pages/auth/AuthLayout'));
const OnboardingLayout = lazy(() => import('../pages/onboarding/OnboardingLayout'));
const AppLayout = lazy(() => import('../layout/AppLayout'));

const authPages = () => import('../pages/auth');
const onboardingPages = () => import('../pages/onboarding');
const sessionPages = () => import('../pages/sessions');
const sessionViewPages = () => import('../pages/sessions/view');
const libraryPages = () => import('../pages/library');
const insightPages = () => import('../pages/insights');
const searchPages = () => import('../pages/search');
const graphPages = () => import('../pages/graph');
const settingsPages = () => import('../pages/settings');
const inboxPages = () => import('../pages/inbox');
const projectPages = () => import('../pages/projects');
const healthPages = () => import('../pages/health');
const writerPages = () => import('../pages/writer');
const notePages = () => import('../pages/notes');
const sourcePages = () => import('../pages/sources');
const templatePages = () => import('../pages/templates');

function PageLoading() {
  const t = useTranslations('common');
  return <LoadingState label={t('loading')} />;
}

function ShellLoading() {
  const t = useTranslations('common');
  return <AppShellSkeleton label={t('loading')} />;
}

function page(Component: LazyExoticComponent<ComponentType>): ReactNode {
  return (
    <Suspense fallback={<PageLoading />}>
      <Component />
    </Suspense>
  );
}

const redirect = (to: string) => <Navigate to={to} replace />;

// The new-note page and a note's page are one element: the move from the one to the other
// keeps it, and never waits for a chunk while the person types on.
const notePagesElement = page(fromGroup(notePages, 'NotePages'));
// The same for the new-output page and an output's workspace.
const outputPagesElement = page(fromGroup(writerPages, 'OutputPages'));

/** Top-level path segments of the application group; anything unknown below them is not found. */
const APP_SEGMENTS = [
  'sessions',
  'library',
  'insights',
  'search',
  'graph',
  'settings',
  'inbox',
  'projects',
  'health',
  'writer',
  'notes',
  'sources',
  'templates',
  'memory',
  'decisions',
  'knowledge',
  'ideas',
];

export const routes: RouteObject[] = [
  {
    path: '/auth',
    element: (
      <Suspense fallback={<PageLoading />}>
        <AuthLayout />
      </Suspense>
    ),
    errorElement: <RouteErrorPage backHref="/auth/login" />,
    children: [
      { index: true, element: redirect('/auth/login') },
      { path: 'login', element: page(fromGroup(authPages, 'SignInPage')) },
      { path: 'register', element: page(fromGroup(authPages, 'RegisterPage')) },
      { path: '*', element: <NotFoundPage backHref="/auth/login" /> },
    ],
  },
  {
    path: '/onboarding',
    element: (
      <Suspense fallback={<PageLoading />}>
        <OnboardingLayout />
      </Suspense>
    ),
    errorElement: <RouteErrorPage backHref="/onboarding" />,
    children: [
      { index: true, element: page(fromGroup(onboardingPages, 'OnboardingStartPage')) },
      { path: 'provider', element: page(fromGroup(onboardingPages, 'OnboardingProviderPage')) },
      { path: 'sample', element: page(fromGroup(onboardingPages, 'OnboardingSamplePage')) },
      { path: 'readiness', element: redirect('/onboarding/provider') },
      ...['use-case', 'templates', 'import', 'complete'].map((path) => ({ path, element: redirect('/onboarding') })),
      { path: '*', element: <NotFoundPage backHref="/onboarding" /> },
    ],
  },
  {
    element: (
      <Suspense fallback={<ShellLoading />}>
        <AppLayout />
      </Suspense>
    ),
    errorElement: <RouteErrorPage backHref="/sessions" />,
    children: [
      { path: '/', element: redirect('/sessions') },
      { path: '/sessions', element: page(fromGroup(sessionPages, 'SessionsListPage')) },
      { path: '/sessions/new', element: page(fromGroup(sessionPages, 'NewSessionPage')) },
      { path: '/sessions/:id', element: page(fromGroup(sessionViewPages, 'SessionViewPage')) },
      { path: '/library', element: page(fromGroup(libraryPages, 'LibraryPage')) },
      { path: '/insights/:id', element: page(fromGroup(insightPages, 'InsightDetailPage')) },
      { path: '/search', element: page(fromGroup(searchPages, 'SearchPage')) },
      { path: '/graph', element: page(fromGroup(graphPages, 'GraphPage')) },
      { path: '/settings', element: page(fromGroup(settingsPages, 'SettingsPage')) },
      { path: '/inbox', element: page(fromGroup(inboxPages, 'InboxPage')) },
      { path: '/projects', element: page(fromGroup(projectPages, 'ProjectsPage')) },
      { path: '/projects/:id', element: page(fromGroup(projectPages, 'ProjectDetailPage')) },
      { path: '/health', element: page(fromGroup(healthPages, 'HealthPage')) },
      { path: '/writer', element: page(fromGroup(writerPages, 'OutputsListPage')) },
      { path: '/writer/new', element: outputPagesElement },
      { path: '/writer/:id', element: outputPagesElement },
      { path: '/notes/new', element: notePagesElement },
      { path: '/notes/:id', element: notePagesElement },
      { path: '/sources/:id', element: page(fromGroup(sourcePages, 'SourceDetailPage')) },
      { path: '/templates', element: page(fromGroup(templatePages, 'TemplatesPage')) },
      { path: '/templates/:id', element: page(fromGroup(templatePages, 'TemplateEditorPage')) },
      { path: '/templates/:id/preview', element: page(fromGroup(templatePages, 'TemplatePreviewPage')) },
      ...['/memory', '/decisions', '/knowledge', '/knowledge/:id'].map((path) => ({
        path,
        element: redirect('/library?tab=insights'),
      })),
      { path: '/memory/:id', element: <LegacyInsightRedirect /> },
      { path: '/decisions/:id', element: <LegacyInsightRedirect /> },
      { path: '/ideas', element: redirect('/sessions') },
      ...APP_SEGMENTS.map((segment) => ({ path: `/${segment}/*`, element: <NotFoundPage backHref="/sessions" /> })),
    ],
  },
  { path: '*', element: <CatchAllNotFound /> },
];
