// The two dictionaries and the panel's wording of what the server sends.
import { afterEach, describe, expect, it } from 'vitest';
import apiDoc from '../../docs/api.md?raw';
import { ApiError, errorText } from './api';
import { applyLanguage, has, t } from './i18n';
import { en, Key, vi } from './messages';
import { auditAction } from './pages/Settings';

// The handlers' sources, as text (the audit actions they record).
const handlers = import.meta.glob('../../src/server/handlers_*.cc', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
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
