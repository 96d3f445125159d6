// Upstreams and resource proxies are both outside HTTP/SOCKS5 proxies with a
// live check: one list-and-form with the fields, checks and cells they share;
// each page adds its own field and columns.
import { ReactNode } from 'react';
import { CheckableCollection, checkLive, ProxyRecord } from './api';
import { t } from './i18n';
import { Crud, FieldSpec } from './crud';
import { fmtNumber } from './format';
import { Loaded, StatusBadge, useToast } from './ui';

const PROXY_TYPES: [string, string][] = [
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
];

/** The kind's type and address cells, after its name. */
export function AddressCells({ rec }: { rec: ProxyRecord }) {
  return (
    <>
      <td>{rec.type === 'socks5' ? 'SOCKS5' : rec.type === 'http' ? 'HTTP' : rec.type}</td>
      <td data-raw>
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
      <td>{rec.latencyMs != null ? `${fmtNumber(rec.latencyMs)} ms` : '—'}</td>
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
  onDelete,
}: {
  title: string;
  noun: string;
  collection: CheckableCollection;
  list: Loaded<T[]>;
  /** The kind's own field, placed last in the form, and its empty value. */
  extra: { field: FieldSpec<T>; blank: Omit<T, keyof ProxyRecord> };
  nameRequired?: boolean;
  columns: string[];
  row: (rec: T) => ReactNode;
  toolbar?: ReactNode;
  onDelete?: (rec: T) => void;
}) {
  const toast = useToast();
  const check = async (rec: T) => {
    try {
      const r = (await checkLive(collection, rec.id!)) as ProxyRecord;
      toast.ok(
        r.status === 'online'
          ? t('proxy.checkOnline', { name: rec.name, ms: r.latencyMs ?? '?' })
          : t('proxy.checkOffline', { name: rec.name }),
      );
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
        if (nameRequired && !p.name.trim()) return t('form.nameRequired');
        if (!p.host.trim()) return t('proxy.hostRequired');
        if (!Number.isInteger(p.port) || p.port < 1 || p.port > 65535) return t('proxy.portRange');
        return undefined;
      }}
      fields={[
        { key: 'name', label: t('form.name') },
        { key: 'type', label: t('form.type'), type: 'select', options: PROXY_TYPES },
        { key: 'host', label: t('form.host') },
        { key: 'port', label: t('form.port'), type: 'number' },
        { key: 'username', label: t('form.user') },
        { key: 'password', label: t('form.password'), type: 'password', hint: t('form.keepPassword') },
        extra.field,
      ]}
      toolbar={toolbar}
      onDelete={onDelete}
      columns={columns}
      row={row}
      rowActions={(rec) => (
        <button type="button" className="small" onClick={() => check(rec)}>
          {t('proxy.check')}
        </button>
      )}
    />
  );
}
