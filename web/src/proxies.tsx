// Upstreams and resource proxies are both outside HTTP/SOCKS5 proxies with a
// live check: one list-and-form with the fields, checks and cells they share;
// each page adds its own field and columns.
import { ReactNode } from 'react';
import { api, ProxyRecord } from './api';
import { Crud, FieldSpec } from './crud';
import { Loaded, StatusBadge, useToast } from './ui';

const PROXY_TYPES: [string, string][] = [
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
];

/** The kind's type and address cells, after its name. */
export function AddressCells({ rec }: { rec: ProxyRecord }) {
  return (
    <>
      <td>{rec.type}</td>
      <td>
        {rec.host}:{rec.port}
      </td>
    </>
  );
}

/** The last live check's status and latency cells. */
export function HealthCells({ rec }: { rec: ProxyRecord }) {
  return (
    <>
      <td>
        <StatusBadge status={rec.status} />
      </td>
      <td>{rec.latencyMs != null ? `${rec.latencyMs} ms` : '—'}</td>
    </>
  );
}

export function ProxyCrud<T extends ProxyRecord>({
  title,
  noun,
  collection,
  list,
  extra,
  nameRequired = false,
  columns,
  row,
  toolbar,
}: {
  title: string;
  noun: string;
  collection: string;
  list: Loaded<T[]>;
  /** The kind's own field, placed last in the form, and its empty value. */
  extra: { field: FieldSpec<T>; blank: Omit<T, keyof ProxyRecord> };
  nameRequired?: boolean;
  columns: string[];
  row: (rec: T) => ReactNode;
  toolbar?: ReactNode;
}) {
  const toast = useToast();
  const check = async (rec: T) => {
    try {
      const r = await api.post<T>(`${collection}/${encodeURIComponent(rec.id!)}/check-live`);
      toast.ok(r.status === 'online' ? `${rec.name}: online (${r.latencyMs ?? '?'} ms)` : `${rec.name}: offline`);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Crud<T>
      title={title}
      noun={noun}
      collection={collection}
      list={list}
      blank={() => ({ name: '', type: 'http', host: '', port: NaN, username: '', password: '', ...extra.blank }) as T}
      validate={(p) => {
        if (nameRequired && !p.name.trim()) return 'Tên không được để trống';
        if (!p.host.trim()) return 'Host không được để trống';
        if (!Number.isInteger(p.port) || p.port < 1 || p.port > 65535) return 'Cổng phải từ 1 đến 65535';
        return undefined;
      }}
      fields={[
        { key: 'name', label: 'Tên' },
        { key: 'type', label: 'Loại', type: 'select', options: PROXY_TYPES },
        { key: 'host', label: 'Host' },
        { key: 'port', label: 'Cổng', type: 'number' },
        { key: 'username', label: 'User' },
        { key: 'password', label: 'Mật khẩu', type: 'password', hint: 'Để trống khi sửa để giữ mật khẩu cũ' },
        extra.field,
      ]}
      toolbar={toolbar}
      columns={columns}
      row={row}
      rowActions={(rec) => (
        <button type="button" className="small" onClick={() => check(rec)}>
          Kiểm tra
        </button>
      )}
    />
  );
}
