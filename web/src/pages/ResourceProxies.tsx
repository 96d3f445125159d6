import { call, ResourceProxy } from '../api';
import { AddressCells, HealthCells, ProxyCrud } from '../proxies';
import { useLoad } from '../ui';
import { t } from '../i18n';

export default function ResourceProxies() {
  const list = useLoad(() => call('GET /api/resource-proxies'));
  return (
    <ProxyCrud<ResourceProxy>
      title={t('nav.resources')}
      noun={t('noun.resource')}
      collection="resource-proxies"
      list={list}
      extra={{
        field: { key: 'group', label: t('resources.group'), hint: t('resources.groupHint') },
        blank: { group: '' },
      }}
      columns={[t('form.name'), t('form.type'), t('col.address'), t('resources.group'), t('col.status'), t('col.latency')]}
      row={(p) => (
        <>
          <td data-raw>{p.name}</td>
          <AddressCells rec={p} />
          <td data-raw>{p.group}</td>
          <HealthCells rec={p} />
        </>
      )}
    />
  );
}
