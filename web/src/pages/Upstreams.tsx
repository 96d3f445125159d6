import { useState } from 'react';
import { api, Upstream } from '../api';
import { flag, fmtRelative } from '../format';
import { AddressCells, HealthCells, ProxyCrud } from '../proxies';
import { Card, useLoad, useToast } from '../ui';

export default function Upstreams() {
  const list = useLoad(() => api.get<Upstream[]>('/api/upstreams'));
  const toast = useToast();
  const [importing, setImporting] = useState(false);
  const [lines, setLines] = useState('');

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
      <ProxyCrud<Upstream>
        title="Upstream proxy"
        noun="upstream"
        collection="/api/upstreams"
        list={list}
        nameRequired
        extra={{ field: { key: 'geo', label: 'Quốc gia (mã 2 chữ)' }, blank: { geo: '' } }}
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
            <AddressCells rec={u} />
            <HealthCells rec={u} />
            <td>{u.lastCheckAt ? fmtRelative(Date.parse(u.lastCheckAt)) : '—'}</td>
          </>
        )}
      />
    </>
  );
}
