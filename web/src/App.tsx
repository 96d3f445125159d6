// Routes, the two faces' layouts, the shared header and the Advanced side bar.
import { ReactNode, useEffect, useState } from 'react';
import { api, AUTH_KEY, MODE_KEY, Overview } from './api';
import { navigate, usePath } from './router';
import { useLoad, useToast } from './ui';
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
  title: string;
  hint?: string;
  page: () => JSX.Element;
}

const NAV: { group: string; entries: NavEntry[] }[] = [
  {
    group: 'Tổng quan',
    entries: [
      { path: '/advance', title: 'Bảng điều khiển', page: Dashboard },
      { path: '/advance/realtime', title: 'Lưu lượng thời gian thực', page: Realtime },
      { path: '/advance/stats', title: 'Thống kê băng thông', page: Stats },
    ],
  },
  {
    group: 'Định tuyến',
    entries: [
      { path: '/advance/upstreams', title: 'Upstream proxy', hint: 'Cơ bản: upstream', page: Upstreams },
      { path: '/advance/ports', title: 'Cổng proxy', hint: 'Cơ bản: cổng proxy', page: Ports },
      { path: '/advance/rules', title: 'Luật tên miền', hint: 'Cơ bản: Danh sách chính & ưu tiên', page: Rules },
      { path: '/advance/resource-proxies', title: 'Resource proxy', hint: 'Cơ bản: proxy pool', page: ResourceProxies },
    ],
  },
  {
    group: 'Bảo mật',
    entries: [
      { path: '/advance/access', title: 'Truy cập & xác thực', hint: 'Cơ bản: Whitelist & mật khẩu', page: Access },
      { path: '/advance/auto-bypass', title: 'Tự động bypass', page: AutoBypass },
    ],
  },
  { group: 'Hệ thống', entries: [{ path: '/advance/settings', title: 'Cài đặt hệ thống', page: Settings }] },
];

const ALL = NAV.flatMap((g) => g.entries);

function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, true), [to]);
  return null;
}

export default function App() {
  const path = usePath();
  const normalized = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const authed = localStorage.getItem(AUTH_KEY) === '1';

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
  if (s === 'running') return 'mihomo đang chạy';
  if (s === 'restarting') return 'đang khởi động lại';
  return 'mihomo đã dừng';
}

function Layout({ advanced, current, children }: { advanced: boolean; current?: NavEntry; children: ReactNode }) {
  const ov = useLoad(() => api.get<Overview>('/api/overview'));
  const toast = useToast();
  const [menu, setMenu] = useState(false);

  const reload = async () => {
    try {
      await api.post('/api/mihomo/reload');
      toast.ok('Đã tải lại cấu hình', 'Cấu hình tuyến đường đã được cập nhật, kết nối không bị gián đoạn.');
    } catch (e) {
      toast.err(e);
    }
  };
  const logout = async () => {
    try {
      await api.post('/api/logout');
    } catch {
      /* the session ends on this side anyway */
    }
    localStorage.removeItem(AUTH_KEY);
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
        <div className="status-line" data-testid="core-status">
          {ov.error ? (
            <span className="err-text" title={ov.error}>
              Tổng quan: {ov.error}
            </span>
          ) : sys ? (
            <>
              <span className={`dot ${sys.mihomoStatus === 'running' ? 'dot-ok' : 'dot-bad'}`} aria-hidden="true" />
              <span>{coreState(sys.mihomoStatus)}</span>
              <span className="pill">{sys.tls ? 'TLS' : 'không TLS'}</span>
              <span className="pill">{sys.remoteAccess ? 'từ xa' : 'cục bộ'}</span>
              <span className="muted">
                v{sys.appVersion} · mihomo {sys.mihomoVersion || '—'}
              </span>
            </>
          ) : null}
        </div>
        <div className="header-actions">
          <div className="switch" role="group" aria-label="Giao diện">
            <button type="button" aria-pressed={!advanced} className={!advanced ? 'on' : ''} onClick={() => setMode('simple')}>
              Cơ bản
            </button>
            <button type="button" aria-pressed={advanced} className={advanced ? 'on' : ''} onClick={() => setMode('advanced')}>
              Nâng cao
            </button>
          </div>
          <button type="button" onClick={reload} title="Tải lại cấu hình mihomo">
            ⟳ Tải lại
          </button>
          <div className="menu">
            <button type="button" aria-haspopup="true" aria-expanded={menu} onClick={() => setMenu(!menu)}>
              Tài khoản ▾
            </button>
            {menu && (
              <div className="menu-list">
                <button type="button" onClick={logout}>
                  Đăng xuất
                </button>
              </div>
            )}
          </div>
        </div>
      </header>
      {advanced && (
        <nav className="sidebar" aria-label="Nâng cao">
          {NAV.map((g) => (
            <div key={g.group} className="nav-group">
              <div className="nav-group-title">{g.group}</div>
              {g.entries.map((e) => (
                <a
                  key={e.path}
                  href={e.path}
                  className={current?.path === e.path ? 'nav-link active' : 'nav-link'}
                  aria-current={current?.path === e.path ? 'page' : undefined}
                  onClick={(ev) => {
                    ev.preventDefault();
                    navigate(e.path);
                  }}
                >
                  <span>{e.title}</span>
                  {e.hint && <span className="nav-hint">{e.hint}</span>}
                </a>
              ))}
            </div>
          ))}
        </nav>
      )}
      <main className="main">
        {advanced && sys?.directAll && (
          <div className="banner" role="alert">
            Chế độ “trực tiếp tất cả” đang bật: mọi cổng gửi toàn bộ lưu lượng đi thẳng, các luật định tuyến bị bỏ qua.
          </div>
        )}
        {current && <h1>{current.title}</h1>}
        {children}
      </main>
    </div>
  );
}
