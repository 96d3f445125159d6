import { api, ResourceProxy } from '../api';
import { AddressCells, HealthCells, ProxyCrud } from '../proxies';
import { useLoad } from '../ui';

export default function ResourceProxies() {
  const list = useLoad(() => api.get<ResourceProxy[]>('/api/resource-proxies'));
  return (
    <ProxyCrud<ResourceProxy>
      title="Resource proxy"
      noun="resource proxy"
      collection="/api/resource-proxies"
      list={list}
      extra={{
        field: { key: 'group', label: 'Nhóm', hint: 'simple-pool-1 / simple-pool-2 là pool của trang Cơ bản' },
        blank: { group: '' },
      }}
      columns={['Tên', 'Loại', 'Địa chỉ', 'Nhóm', 'Trạng thái', 'Độ trễ']}
      row={(p) => (
        <>
          <td>{p.name}</td>
          <AddressCells rec={p} />
          <td>{p.group}</td>
          <HealthCells rec={p} />
        </>
      )}
    />
  );
}
