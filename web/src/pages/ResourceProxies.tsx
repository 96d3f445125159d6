import { api, ResourceProxy } from '../api';
import { Crud } from '../crud';
import { StatusBadge, useLoad, useToast } from '../ui';
import { PROXY_TYPES } from './Upstreams';

export default function ResourceProxies() {
  const list = useLoad(() => api.get<ResourceProxy[]>('/api/resource-proxies'));
  const toast = useToast();
  const check = async (p: ResourceProxy) => {
    try {
      const r = await api.post<ResourceProxy>(`/api/resource-proxies/${encodeURIComponent(p.id!)}/check-live`);
      toast.ok(r.status === 'online' ? `${p.name}: online (${r.latencyMs ?? '?'} ms)` : `${p.name}: offline`);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Crud<ResourceProxy>
      title="Resource proxy"
      noun="resource proxy"
      collection="/api/resource-proxies"
      list={list}
      blank={() => ({ name: '', type: 'http', host: '', port: NaN, username: '', password: '', group: '' })}
      validate={(p) => {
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
        { key: 'group', label: 'Nhóm', hint: 'simple-pool-1 / simple-pool-2 là pool của trang Cơ bản' },
      ]}
      columns={['Tên', 'Loại', 'Địa chỉ', 'Nhóm', 'Trạng thái', 'Độ trễ']}
      row={(p) => (
        <>
          <td>{p.name}</td>
          <td>{p.type}</td>
          <td>
            {p.host}:{p.port}
          </td>
          <td>{p.group}</td>
          <td>
            <StatusBadge status={p.status} />
          </td>
          <td>{p.latencyMs != null ? `${p.latencyMs} ms` : '—'}</td>
        </>
      )}
      rowActions={(p) => (
        <button type="button" className="small" onClick={() => check(p)}>
          Kiểm tra
        </button>
      )}
    />
  );
}
