// The page side of the native bridge. Evaluated in a document (before its own
// scripts, and again in the main frame's new default context), it defines
// window.external (the native methods, each returning a promise),
// window.excmd (the step signals), the page's variable cache window.__GV and
// window.__external_resolve, through which native code settles the promises.
// Every call goes out through the binding function window.nativeHost.
(function () {
  'use strict';

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  // Evaluated a second time in a document: the first evaluation's calls and
  // settling function stay as they are.
  if (Object.getOwnPropertyDescriptor(window, '__external_resolve')) return;

  window.__GV = isObject(window.__GV) ? window.__GV : {};

  // The calls waiting for their answers live in this closure alone, and the
  // settling function, which the program's answers reach, can be neither
  // replaced nor redefined by a script of the page.
  var pending = new Map();
  Object.defineProperty(window, '__external_resolve', {
    value: function (id, ok, payload) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) {
        call.resolve(payload);
      } else {
        call.reject(payload);
      }
    },
    writable: false,
    configurable: false,
    enumerable: false
  });

  // The program refuses a larger call; refused here, it never leaves the page.
  var MAX_CALL_BYTES = __MAX_CALL_BYTES__;

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  function callNative(method, params) {
    var id = Math.random().toString(36).slice(2);
    var msg = JSON.stringify({ id: id, method: method, params: params || {} });
    return new Promise(function (resolve, reject) {
      if (msg.length * 3 > MAX_CALL_BYTES) {
        var bytes = utf8Length(msg);
        if (bytes > MAX_CALL_BYTES) {
          reject('call too large: ' + bytes + ' bytes, at most ' + MAX_CALL_BYTES);
          return;
        }
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (typeof window.nativeHost === 'function') {
        window.nativeHost(msg);
        return;
      }
      pending.delete(id);
      console.log('NATIVE:' + msg);
      reject({ error: 'nativeHost not available', method: method, id: id });
    });
  }

  window.excmd = isObject(window.excmd) ? window.excmd : {};
  window.excmd.stepDone = function () {
    return callNative('StepDone', {});
  };
  window.excmd.stepFail = function (err) {
    return callNative('StepFail', { error: String(err || '') });
  };

  window.external = {
    SetGlobalVar: function (name, value) {
      var v = String(value == null ? '' : value);
      window.__GV[name] = v;
      return callNative('SetGlobalVar', { key: String(name), value: v });
    },
    GetGlobalVar: function (name) {
      return callNative('GetGlobalVar', { key: String(name) });
    },
    ExecuteNative: function (name) {
      return callNative('ExecuteNative', { key: String(name) });
    },
    execScript: function (name) {
      return callNative('execScript', { key: String(name) });
    },
    SaveToPDF: function (path) {
      return callNative('SaveToPDF', { path: String(path || '') });
    },
    SaveToPNG: function (path) {
      return callNative('SaveToPNG', { path: String(path || '') });
    },
    RunProgram: function (exe, arg) {
      return callNative('RunProgram', { exe: String(exe || ''), args: String(arg || '') });
    },
    DownloadFile: function (url, path) {
      return callNative('DownloadFile', { url: String(url || ''), path: String(path || '') });
    },
    Quit: function () {
      return callNative('Quit', {});
    },
    ShowDevTools: function () {
      return callNative('ShowDevTools', {});
    },
    GetPDFText: function () {
      return callNative('GetPDFText', {});
    },
    SavePDFText: function (path) {
      return callNative('SavePDFText', { path: String(path || '') });
    },
    OpenPDF: function (path) {
      return callNative('OpenPDF', { path: String(path || '') });
    },
    OpenPDF2: function (path1, path2) {
      return callNative('OpenPDF2', { path1: String(path1 || ''), path2: String(path2 || '') });
    },
    PDFtoText: function (path1, path2) {
      return callNative('PDFtoText', { path1: String(path1 || ''), path2: String(path2 || '') });
    },
    RiskCheckFile: function (path1, path2, promptName) {
      return callNative('RiskCheckFile', {
        path1: String(path1 || ''),
        path2: String(path2 || ''),
        promptName: String(promptName || 'prompt1.txt')
      });
    },
    CDP: function (method, params, sessionId) {
      return callNative('CDP', {
        cdpMethod: String(method || ''),
        cdpParams: params || {},
        sessionId: String(sessionId || '')
      });
    },
    GetGlobalVarSync: function (name) {
      var gv = window.__GV;
      var v = isObject(gv) ? gv[name] : undefined;
      return typeof v === 'string' ? v : '';
    },
    GetLocation: function () {
      return Promise.resolve(location.href);
    }
  };

  console.log('CDP external bridge installed (all methods wired)');
})();
