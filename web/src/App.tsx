// Routes, the two faces' layouts, the shared header and the Advanced side bar.
import { ReactNode, useEffect, useState } from 'react';
import { call, logout as logoutSession, MODE_KEY, session } from './api';
import { navigate, usePath } from './router';
import { LangSwitch, useLoad, useToast } from './ui';
import { MenuIcon } from './icons';
import { Key } from './messages';
import { t } from './i18n';
import Login from './pages/Login';
import Basic from './pages/Basic';
import Dashboard from './pages/Dashboard';
import Realtime from './pages/Realtime';
import Stats from './pages/Stats';
import Upstreams from './pages/Upstreams';
import Ports from './pages/Ports';
import Rules from './pages/Rules';
import ResourceProxies from './pages/ResourceProxies';
import Access from './pages/Access';
import AutoBypass from './pages/AutoBypass';
import Settings from './pages/Settings';

interface NavEntry {
  path: string;
  title: Key;
  hint?: Key;
  page: () => JSX.Element;
}

const NAV: { group: Key; entries: NavEntry[] }[] = [
  {
    group: 'nav.overview',
    entries: [
      { path: '/advance', title: 'nav.dashboard', page: Dashboard },
      { path: '/advance/realtime', title: 'nav.realtime', page: Realtime },
      { path: '/advance/stats', title: 'nav.stats', page: Stats },
    ],
  },
  {
    group: 'nav.routing',
    entries: [
      { path: '/advance/upstreams', title: 'nav.upstreams', hint: 'nav.upstreamsHint', page: Upstreams },
      { path: '/advance/ports', title: 'nav.ports', hint: 'nav.portsHint', page: Ports },
      { path: '/advance/rules', title: 'nav.rules', hint: 'nav.rulesHint', page: Rules },
      { path: '/advance/resource-proxies', title: 'nav.resources', hint: 'nav.resourcesHint', page: ResourceProxies },
    ],
  },
  {
    group: 'nav.security',
    entries: [
      { path: '/advance/access', title: 'nav.access', hint: 'nav.accessHint', page: Access },
      { path: '/advance/auto-bypass', title: 'nav.autoBypass', page: AutoBypass },
    ],
  },
  { group: 'nav.system', entries: [{ path: '/advance/settings', title: 'nav.settings', page: Settings }] },
];

const ALL = NAV.flatMap((g) => g.entries);

function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, true), [to]);
  return null;
}

export default function App() {
  const path = usePath();
  const normalized = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const authed = session.loggedIn();

  if (normalized === '/login') return <Login />;
  if (normalized === '/') {
    if (!authed) return <Redirect to="/login" />;
    return (
      <Layout advanced={false}>
        <Basic />
      </Layout>
    );
  }
  if (normalized === '/advance' || normalized.startsWith('/advance/')) {
    const entry = ALL.find((e) => e.path === normalized);
    if (!entry) return <Redirect to="/advance" />;
    if (!authed) return <Redirect to="/login" />;
    const Page = entry.page;
    return (
      <Layout advanced current={entry}>
        <Page key={entry.path} />
      </Layout>
    );
  }
  return <Redirect to="/" />;
}

function coreState(s: string | undefined): string {
  if (s === 'running') return t('core.running');
  if (s === 'restarting') return t('core.restarting');
  return t('core.stopped');
}

function Layout({ advanced, current, children }: { advanced: boolean; current?: NavEntry; children: ReactNode }) {
  const ov = useLoad(() => call('GET /api/overview'));
  const toast = useToast();
  const [menu, setMenu] = useState(false);
  // On a narrow screen the side bar is a menu, closed until asked for.
  const [navOpen, setNavOpen] = useState(false);

  const reload = async () => {
    try {
      await call('POST /api/mihomo/reload');
      toast.ok(t('header.reloaded'), t('header.reloadedDetail'));
    } catch (e) {
      toast.err(e);
    }
  };
  const logout = async () => {
    try {
      await logoutSession();
    } catch {
      /* the session ends on this side anyway */
    }
    navigate('/login');
  };
  const setMode = (m: 'simple' | 'advanced') => {
    localStorage.setItem(MODE_KEY, m);
    navigate(m === 'advanced' ? '/advance' : '/');
  };
  const sys = ov.data?.system;

  return (
    <div className={advanced ? 'shell shell-adv' : 'shell'}>
      <header className="header">
        <div className="brand">Quenlar</div>
        {advanced && (
          <button
            type="button"
            className="nav-toggle"
            aria-expanded={navOpen}
            aria-controls="sidebar"
            onClick={() => setNavOpen(!navOpen)}
            data-testid="nav-toggle"
          >
            <MenuIcon />
            {t('header.menu')}
          </button>
        )}
        <div className="status-line" data-testid="core-status">
          {ov.error ? (
            <span className="err-text" title={ov.error}>
              {t('header.overviewError', { error: ov.error })}
            </span>
          ) : sys ? (
            <>
              <span className={`dot ${sys.mihomoStatus === 'running' ? 'dot-ok' : 'dot-bad'}`} aria-hidden="true" />
              <span>{coreState(sys.mihomoStatus)}</span>
              <span className="pill">{sys.tls ? 'TLS' : t('header.noTls')}</span>
              <span className="pill">{sys.remoteAccess ? t('header.remote') : t('header.local')}</span>
              <span className="muted">
                v{sys.appVersion} · mihomo {sys.mihomoVersion || '—'}
              </span>
            </>
          ) : null}
        </div>
        <div className="header-actions">
          <div className="switch" role="group" aria-label={t('header.face')}>
            <button type="button" aria-pressed={!advanced} className={!advanced ? 'on' : ''} onClick={() => setMode('simple')}>
              {t('header.basic')}
            </button>
            <button type="button" aria-pressed={advanced} className={advanced ? 'on' : ''} onClick={() => setMode('advanced')}>
              {t('header.advanced')}
            </button>
          </div>
          <button type="button" onClick={reload} title={t('header.reloadTitle')}>
            ⟳ {t('header.reload')}
          </button>
          <LangSwitch />
          <div className="menu">
            <button type="button" aria-haspopup="true" aria-expanded={menu} onClick={() => setMenu(!menu)}>
              {t('header.account')} ▾
            </button>
            {menu && (
              <div className="menu-list">
                <button type="button" onClick={logout}>
                  {t('header.logout')}
                </button>
              </div>
            )}
          </div>
        </div>
      </header>
      {advanced && (
        <nav id="sidebar" className={navOpen ? 'sidebar open' : 'sidebar'} aria-label={t('header.advanced')}>
          {NAV.map((g) => (
            <div key={g.group} className="nav-group">
              <div className="nav-group-title">{t(g.group)}</div>
              {g.entries.map((e) => (
                <a
                  key={e.path}
                  href={e.path}
                  className={current?.path === e.path ? 'nav-link active' : 'nav-link'}
                  aria-current={current?.path === e.path ? 'page' : undefined}
                  onClick={(ev) => {
                    ev.preventDefault();
                    setNavOpen(false);
                    navigate(e.path);
                  }}
                >
                  <span>{t(e.title)}</span>
                  {e.hint && <span className="nav-hint">{t(e.hint)}</span>}
                </a>
              ))}
            </div>
          ))}
        </nav>
      )}
      <main className="main">
        {advanced && sys?.directAll && (
          <div className="banner" role="alert">
            {t('header.directAll')}
          </div>
        )}
        {current && <h1>{t(current.title)}</h1>}
        {children}
      </main>
    </div>
  );
}
