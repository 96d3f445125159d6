import { useState } from 'react';
import { api, Port, Profile, RouteTotals, Upstream } from '../api';
import { Crud, RecordForm } from '../crud';
import { fmtBytes, fmtNumber, fmtRate, fmtRelative, routeLabel } from '../format';
import { Card, CopyButton, StatusBadge, useLoad, useToast } from '../ui';

export const AUTH_MODES: [string, string][] = [
  ['whitelist', 'Whitelist IP'],
  ['userpass', 'User/pass'],
  ['whitelist_userpass', 'Whitelist + user/pass'],
  ['open', 'Mở (không xác thực)'],
];

export function portNumberError(n: number): string | undefined {
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? undefined : 'Số cổng phải từ 1024 đến 65535';
}

// One billing window: the bytes in all, what went through the paid upstream,
// and the split by route in the tooltip.
function TotalCell({ t, testid }: { t?: RouteTotals; testid: string }) {
  if (!t) return <td>—</td>;
  const parts = Object.entries(t).filter(([, b]) => b.up + b.down > 0);
  const all = parts.reduce((n, [, b]) => n + b.up + b.down, 0);
  const paid = t.upstream ? t.upstream.up + t.upstream.down : 0;
  return (
    <td data-testid={testid} title={parts.map(([r, b]) => `${routeLabel(r)}: ${fmtBytes(b.up + b.down)}`).join('\n')}>
      {fmtBytes(all)}
      {paid > 0 && <div className="muted small-text">upstream {fmtBytes(paid)}</div>}
    </td>
  );
}

interface Bulk {
  count: number;
  startPort: number;
  upstreamId: string;
  profileId: string;
  authMode: string;
}

interface Connection {
  connection: string;
  host: string;
  portNumber: number;
  username: string;
  authMode: string;
}

export default function Ports() {
  const list = useLoad(() => api.get<Port[]>('/api/ports'));
  const ups = useLoad(() => api.get<Upstream[]>('/api/upstreams'));
  const profs = useLoad(() => api.get<Profile[]>('/api/profiles'));
  const toast = useToast();
  const [bulk, setBulk] = useState(false);
  const [conn, setConn] = useState<Connection | null>(null);
  const upOpts: [string, string][] = (ups.data ?? []).map((u) => [u.id!, `${u.name} (${u.host}:${u.port})`]);
  const profOpts: [string, string][] = (profs.data ?? []).map((p) => [p.id!, p.name]);
  const upName = (id: string) => ups.data?.find((u) => u.id === id)?.name ?? id;
  const profName = (id: string) => profs.data?.find((p) => p.id === id)?.name ?? id;

  const showConn = async (p: Port) => {
    try {
      setConn(await api.get<Connection>(`/api/ports/${encodeURIComponent(p.id!)}/connection`));
    } catch (e) {
      toast.err(e);
    }
  };
  const doBulk = async (b: Bulk) => {
    try {
      const r = await api.post<Port[]>('/api/ports/bulk', b);
      toast.ok(`Đã tạo ${fmtNumber(r.length)} cổng`);
      setBulk(false);
      list.reload();
    } catch (e) {
      toast.err(e);
      throw e;
    }
  };

  return (
    <>
      {conn && (
        <Card title={`Thông tin kết nối cổng ${conn.portNumber}`} actions={<CopyButton text={conn.connection} />}>
          <pre className="output" data-testid="port-connection">
            {conn.connection}
          </pre>
          <button type="button" className="small" onClick={() => setConn(null)}>
            Đóng
          </button>
        </Card>
      )}
      {bulk && (
        <RecordForm<Bulk>
          title="Tạo nhiều cổng"
          initial={{ count: 10, startPort: 20000, upstreamId: upOpts[0]?.[0] ?? '', profileId: profOpts[0]?.[0] ?? '', authMode: 'whitelist' }}
          fields={[
            { key: 'count', label: 'Số lượng', type: 'number' },
            { key: 'startPort', label: 'Cổng bắt đầu', type: 'number' },
            { key: 'upstreamId', label: 'Upstream', type: 'select', options: upOpts },
            { key: 'profileId', label: 'Bộ luật', type: 'select', options: profOpts },
            {
              key: 'authMode',
              label: 'Xác thực',
              type: 'select',
              options: AUTH_MODES.filter(([m]) => m === 'whitelist' || m === 'open'),
            },
          ]}
          validate={(b) => {
            if (!Number.isInteger(b.count) || b.count < 1 || b.count > 500) return 'Số lượng từ 1 đến 500';
            return portNumberError(b.startPort);
          }}
          onSubmit={doBulk}
          onCancel={() => setBulk(false)}
        />
      )}
      <Crud<Port>
        title="Cổng proxy"
        noun="cổng"
        collection="/api/ports"
        list={list}
        blank={() => ({
          portNumber: NaN,
          upstreamId: upOpts[0]?.[0] ?? '',
          profileId: profOpts[0]?.[0] ?? '',
          authMode: 'whitelist',
          username: '',
          password: '',
          enabled: true,
        })}
        validate={(p) => {
          const e = portNumberError(p.portNumber);
          if (e) return e;
          if (!p.upstreamId) return 'Chọn upstream';
          if (!p.profileId) return 'Chọn bộ luật';
          if ((p.authMode === 'userpass' || p.authMode === 'whitelist_userpass') && (!p.username || (!p.id && !p.password)))
            return 'Cổng user/pass cần user và mật khẩu';
          return undefined;
        }}
        prepare={(p) => {
          const out: Port = { ...p };
          delete out.status;
          delete out.upBps;
          delete out.downBps;
          delete out.connections;
          delete out.listenError;
          delete out.configError;
          delete out.totals;
          return out;
        }}
        fields={[
          { key: 'portNumber', label: 'Số cổng', type: 'number' },
          { key: 'upstreamId', label: 'Upstream', type: 'select', options: upOpts },
          { key: 'profileId', label: 'Bộ luật', type: 'select', options: profOpts },
          { key: 'authMode', label: 'Xác thực', type: 'select', options: AUTH_MODES },
          { key: 'username', label: 'User', show: (p) => p.authMode === 'userpass' || p.authMode === 'whitelist_userpass' },
          {
            key: 'password',
            label: 'Mật khẩu',
            type: 'password',
            hint: 'Để trống khi sửa để giữ mật khẩu cũ',
            show: (p) => p.authMode === 'userpass' || p.authMode === 'whitelist_userpass',
          },
          { key: 'enabled', label: 'Bật', type: 'checkbox' },
        ]}
        toolbar={
          <button type="button" className="small" onClick={() => setBulk(true)}>
            Tạo nhiều
          </button>
        }
        columns={['Cổng', 'Upstream', 'Bộ luật', 'Xác thực', 'Trạng thái', 'Tải xuống', 'Tải lên', 'Kết nối', 'Hôm nay', '24 giờ', '7 ngày', 'Từ lúc đặt lại']}
        row={(p) => (
          <>
            <td>{p.portNumber}</td>
            <td>{upName(p.upstreamId)}</td>
            <td>{profName(p.profileId)}</td>
            <td>{AUTH_MODES.find(([m]) => m === p.authMode)?.[1] ?? p.authMode}</td>
            <td>
              <StatusBadge status={p.status} />
              {p.listenError && (
                <div className="listen-error" data-testid="listen-error">
                  ⚠ Không mở được cổng: {p.listenError}
                </div>
              )}
              {p.configError && (
                <div className="listen-error" data-testid="config-error">
                  ⚠ Cổng không chạy: {p.configError}
                </div>
              )}
            </td>
            <td>{fmtRate(p.downBps ?? 0)}</td>
            <td>{fmtRate(p.upBps ?? 0)}</td>
            <td>{fmtNumber(p.connections ?? 0)}</td>
            <TotalCell t={p.totals?.today} testid="total-today" />
            <TotalCell t={p.totals?.last24h} testid="total-24h" />
            <TotalCell t={p.totals?.last7d} testid="total-7d" />
            <td data-testid="total-reset" title={p.totals ? `từ ${new Date(p.totals.resetAtMs).toLocaleString()}` : undefined}>
              {p.totals ? fmtBytes(Object.values(p.totals.sinceReset).reduce((n, b) => n + b.up + b.down, 0)) : '—'}
              {p.totals && <div className="muted small-text">{fmtRelative(p.totals.resetAtMs)}</div>}
            </td>
          </>
        )}
        rowActions={(p, reload) => (
          <>
            <button type="button" className="small" onClick={() => showConn(p)}>
              Kết nối
            </button>
            <button
              type="button"
              className="small"
              onClick={async () => {
                if (!window.confirm(`Đặt lại tổng "từ lúc đặt lại" của cổng ${p.portNumber}?`)) return;
                try {
                  await api.post(`/api/ports/${p.id}/totals/reset`);
                  reload();
                } catch (e) {
                  toast.err(e);
                }
              }}
            >
              Đặt lại tổng
            </button>
          </>
        )}
      />
    </>
  );
}
