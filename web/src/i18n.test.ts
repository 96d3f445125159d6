// The two dictionaries and the panel's wording of what the server sends.
import { afterEach, describe, expect, it } from 'vitest';
import apiDoc from '../../docs/api.md?raw';
import { ApiError, errorText } from './api';
import { applyLanguage, has, t } from './i18n';
import { en, Key, vi } from './messages';
import { auditAction } from './pages/Settings';

// The handlers' sources, as text (the audit actions they record).
const handlers = import.meta.glob('../../src/server/handlers_*.cc', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
// Where the server words refused values ({"field", "reason", ...}).
const refusers = import.meta.glob(['../../src/server/*.cc', '../../src/model/*.cc', '../../src/auth/*.cc'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;
const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

afterEach(() => applyLanguage('vi'));

describe('dictionaries', () => {
  it('hold the same keys, each with a text and the same placeholders', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(vi).sort());
    for (const k of Object.keys(vi) as Key[]) {
      expect(vi[k].trim(), k).not.toBe('');
      expect(en[k].trim(), k).not.toBe('');
      expect(placeholders(en[k]), k).toEqual(placeholders(vi[k]));
    }
  });

  it('word every error code the API documents', () => {
    const codes = [...apiDoc.matchAll(/^\s*\| `([a-z_]+)` \|/gm)].map((m) => m[1]);
    expect(codes.length).toBeGreaterThan(10);
    expect(codes.filter((c) => !has(`err.${c}`))).toEqual([]);
  });

  it('word every reason and field of a refused value', () => {
    const section = apiDoc.split('**Refused values.**')[1].split('- **Bodies.**')[0];
    const reasons = [...section.matchAll(/^ {2}- `([a-z_]+)`:/gm)].map((m) => m[1]);
    expect(reasons).toContain('out_of_range');
    expect(reasons.filter((r) => !has(`invalid.${r}`))).toEqual([]);
    const src = Object.values(refusers).join('\n');
    // {"portNumber", "out_of_range", ...}; fields chosen at run time are listed by hand.
    const pairs = [...src.matchAll(/(?:Refusalf\(|InvalidErrorf\(|validationResponse\(|Invalid \w+)\s*\{"([a-zA-Z]*)", "([a-z_]+)"/g)];
    expect(pairs.length).toBeGreaterThan(20);
    const fields = new Set([...pairs.map((m) => m[1]), 'host', 'username', 'password', 'intervalSec', 'timeoutSec', 'holdDownSec', 'concurrency']);
    expect([...fields].filter((f) => !has(`field.${f || 'record'}`))).toEqual([]);
    expect(pairs.map((m) => m[2]).filter((r) => !reasons.includes(r))).toEqual([]);
  });

  it('word every audit action the server records', () => {
    expect(Object.keys(handlers).length).toBeGreaterThan(5);
    const src = Object.values(handlers).join('\n');
    // audit(env, r, "port.create", ...) and the flag switches' own action names.
    const actions = new Set([...src.matchAll(/audit\(env, r, "([a-z0-9_.-]+)"/g), ...src.matchAll(/"([a-z0-9-]+-config\.update)"/g)].map((m) => m[1]));
    expect(actions.size).toBeGreaterThan(30);
    expect([...actions].filter((a) => !has(`audit.${a}`))).toEqual([]);
    expect(auditAction('port.create')).toBe('Tạo cổng');
    expect(auditAction('some.future-action')).toBe('some.future-action');
  });
});

describe('error answers', () => {
  const api = (status: number, body: Record<string, unknown>) => new ApiError(String(body.error ?? ''), status, body);
  it('are worded by code in either language, with the server detail only where it holds the reason', () => {
    const cases: [ApiError, string, string][] = [
      [api(401, { error: 'invalid credentials', code: 'invalid_credentials' }), 'Sai tên đăng nhập hoặc mật khẩu', 'Wrong user name or password'],
      [api(409, { error: 'port 20001 already exists', code: 'port_exists', port: 20001 }), 'Cổng 20001 đã tồn tại', 'Port 20001 already exists'],
      [
        api(400, { error: 'validation error: port must be between 1 and 65535', code: 'validation' }),
        'Dữ liệu không hợp lệ: port must be between 1 and 65535',
        'Invalid value: port must be between 1 and 65535',
      ],
      [api(409, { error: 'không thể xóa: còn 2 cổng đang dùng profile này', code: 'profile_in_use', ports: 2 }), 'Không thể xoá: còn 2 cổng đang dùng bộ luật này', 'Cannot delete: 2 ports still use this profile'],
      // A refused value: the panel's words for its field and reason, limits included.
      [
        api(400, { error: 'validation error: port number must be between 1 and 65535', code: 'validation', field: 'portNumber', reason: 'out_of_range', min: 1, max: 65535 }),
        'Số cổng phải trong khoảng 1–65535',
        'Port number must be between 1 and 65535',
      ],
      [
        api(400, { error: 'validation error: "(": invalid regular expression: missing )', code: 'validation', field: 'pattern', reason: 'invalid_format' }),
        'Mẫu không đúng định dạng',
        'Pattern is not in a valid format',
      ],
      [
        api(400, { error: 'validation error: port 8443 is reserved (admin panel) and cannot be used for a proxy', code: 'validation', field: 'portNumber', reason: 'reserved', value: 'panel' }),
        'Số cổng: đã được dành riêng cho trang quản trị',
        'Port number: reserved for the admin panel',
      ],
      // A reason or field it has no words for: the server's detail as before.
      [
        api(400, { error: 'validation error: plan: quotaBytes must not be negative', code: 'validation', field: 'plan', reason: 'brand_new' }),
        'Dữ liệu không hợp lệ: plan: quotaBytes must not be negative',
        'Invalid value: plan: quotaBytes must not be negative',
      ],
      // A code this panel does not know yet: the server's text.
      [api(400, { error: 'something new', code: 'brand_new' }), 'something new', 'something new'],
      [api(500, { error: 'plain' }), 'plain', 'plain'],
    ];
    for (const [e, viText, enText] of cases) {
      applyLanguage('vi');
      expect(errorText(e)).toBe(viText);
      applyLanguage('en');
      expect(errorText(e)).toBe(enText);
    }
  });
  it('a network failure and a thrown text are said as such', () => {
    expect(errorText(new ApiError('Failed to fetch', 0))).toBe('Không kết nối được tới máy chủ (Failed to fetch)');
    expect(errorText('x')).toBe('x');
  });
  it('t fills placeholders', () => {
    expect(t('ports.connTitle', { port: 20000 })).toBe('Thông tin kết nối cổng 20000');
  });
});
