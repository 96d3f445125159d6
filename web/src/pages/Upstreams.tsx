import { useState } from 'react';
import { api, Upstream } from '../api';
import { Crud } from '../crud';
import { flag, fmtRelative } from '../format';
import { Card, StatusBadge, useLoad, useToast } from '../ui';

export const PROXY_TYPES: [string, string][] = [
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
];

export default function Upstreams() {
  const list = useLoad(() => api.get<Upstream[]>('/api/upstreams'));
  const toast = useToast();
  const [importing, setImporting] = useState(false);
  const [lines, setLines] = useState('');

  const check = async (u: Upstream) => {
    try {
      const r = await api.post<Upstream>(`/api/upstreams/${encodeURIComponent(u.id!)}/check-live`);
      toast.ok(r.status === 'online' ? `${u.name}: online (${r.latencyMs ?? '?'} ms)` : `${u.name}: offline`);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  const doImport = async () => {
    const ls = lines.split('\n').map((l) => l.trim()).filter((l) => l);
    if (ls.length === 0) return;
    try {
      const r = await api.post<Upstream[]>('/api/upstreams/import', { lines: ls });
      toast.ok(`Đã nhập ${r.length} upstream`);
      setLines('');
      setImporting(false);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <>
      {importing && (
        <Card title="Nhập nhiều upstream">
          <label className="field">
            <span className="field-label">Mỗi dòng một proxy (host:port:user:pass, có thể có socks5:// hoặc http://)</span>
            <textarea rows={8} value={lines} onChange={(e) => setLines(e.target.value)} spellCheck={false} />
          </label>
          <div className="actions">
            <button type="button" className="primary" onClick={doImport}>
              Nhập
            </button>
            <button type="button" onClick={() => setImporting(false)}>
              Huỷ
            </button>
          </div>
        </Card>
      )}
      <Crud<Upstream>
        title="Upstream proxy"
        noun="upstream"
        collection="/api/upstreams"
        list={list}
        blank={() => ({ name: '', type: 'http', host: '', port: NaN, username: '', password: '', geo: '' })}
        validate={(u) => {
          if (!u.name.trim()) return 'Tên không được để trống';
          if (!u.host.trim()) return 'Host không được để trống';
          if (!Number.isInteger(u.port) || u.port < 1 || u.port > 65535) return 'Cổng phải từ 1 đến 65535';
          return undefined;
        }}
        fields={[
          { key: 'name', label: 'Tên' },
          { key: 'type', label: 'Loại', type: 'select', options: PROXY_TYPES },
          { key: 'host', label: 'Host' },
          { key: 'port', label: 'Cổng', type: 'number' },
          { key: 'username', label: 'User' },
          { key: 'password', label: 'Mật khẩu', type: 'password', hint: 'Để trống khi sửa để giữ mật khẩu cũ' },
          { key: 'geo', label: 'Quốc gia (mã 2 chữ)' },
        ]}
        toolbar={
          <button type="button" className="small" onClick={() => setImporting(true)}>
            Nhập nhiều
          </button>
        }
        columns={['Tên', 'Loại', 'Địa chỉ', 'Trạng thái', 'Độ trễ', 'Kiểm tra lần cuối']}
        row={(u) => (
          <>
            <td>
              {u.geo && <span title={u.geo}>{flag(u.geo)} </span>}
              {u.name}
            </td>
            <td>{u.type}</td>
            <td>
              {u.host}:{u.port}
            </td>
            <td>
              <StatusBadge status={u.status} />
            </td>
            <td>{u.latencyMs != null ? `${u.latencyMs} ms` : '—'}</td>
            <td>{u.lastCheckAt ? fmtRelative(Date.parse(u.lastCheckAt)) : '—'}</td>
          </>
        )}
        rowActions={(u) => (
          <button type="button" className="small" onClick={() => check(u)}>
            Kiểm tra
          </button>
        )}
      />
    </>
  );
}
