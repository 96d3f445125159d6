import { api, WhitelistIP } from '../api';
import { Crud } from '../crud';
import { fmtRelative } from '../format';
import { Card, LoadError, useLoad, useToast } from '../ui';

export default function Access() {
  const list = useLoad(() => api.get<WhitelistIP[]>('/api/whitelist'));
  const access = useLoad(() => api.get<{ defaultAuthMode: string }>('/api/access-config'));
  const toast = useToast();
  const setDefault = async (mode: string) => {
    try {
      access.set(await api.put<{ defaultAuthMode: string }>('/api/access-config', { defaultAuthMode: mode }));
      toast.ok('Đã lưu chế độ xác thực mặc định');
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <>
      <Card title="Xác thực mặc định cho cổng mới">
        {access.error ? (
          <LoadError error={access.error} retry={access.reload} />
        ) : (
          <div className="switch" role="group" aria-label="Xác thực mặc định">
            {[
              ['whitelist', 'Whitelist IP'],
              ['open', 'Mở'],
            ].map(([m, l]) => (
              <button key={m} type="button" aria-pressed={access.data?.defaultAuthMode === m} className={access.data?.defaultAuthMode === m ? 'on' : ''} onClick={() => setDefault(m)}>
                {l}
              </button>
            ))}
          </div>
        )}
      </Card>
      <Crud<WhitelistIP>
        title="Whitelist IP"
        noun="IP"
        collection="/api/whitelist"
        list={list}
        blank={() => ({ cidr: '', note: '' })}
        validate={(w) => (w.cidr.trim() ? undefined : 'Nhập IP hoặc dải CIDR')}
        fields={[
          { key: 'cidr', label: 'IP hoặc CIDR', hint: '127.0.0.1 luôn được phép, không cần thêm' },
          { key: 'note', label: 'Ghi chú' },
        ]}
        columns={['IP / CIDR', 'Ghi chú', 'Thêm lúc']}
        row={(w) => (
          <>
            <td>{w.cidr}</td>
            <td>{w.note}</td>
            <td>{w.addedAt ? fmtRelative(Date.parse(w.addedAt)) : ''}</td>
          </>
        )}
      />
    </>
  );
}
