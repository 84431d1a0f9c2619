function octave_call()
% OCTAVE_CALL The whole call of drovak_mex in GNU Octave, timed.
%   Runs the example model at the benchmark's medium (100,000 agents, 50
%   periods) and large (1,000,000 agents, 26 periods) sizes, with 8 levels,
%   16 sites and 4 groups, and times, best of a few runs each:
%     zeros        Octave's own zeros(N, 10, T+1): allocating a result
%     touch .oct   drovak_touch, native: make the result, zero it, return it
%     touch .mex   drovak_touch as a MEX module: the same, and Octave copies
%                  a MEX result on return
%     call .oct    drovak_mex, native: the whole call (checks, simulation
%                  on all threads, return); it adds only the checks to the
%                  simulation's own time on a fresh history
%     call .mex    drovak_mex as a MEX module: the whole call
%   and the peak memory each call adds to the process (its peak resident
%   size above what it held before the call, in GB of 1e9 bytes), then
%   checks the targets:
%     call .oct <= 0.5 x zeros                 (machines of 8 or more cores)
%     call .mex <= touch .mex + 1.2 x call .oct
%     call .oct adds one history to the peak, not two
%
%   Before these, repeated calls of small to medium panels (see
%   repeated_calls below) against drovak_literal, the literal
%   single-threaded reference behind the plainest MEX entry
%   (DROVAK_LITERAL_DIR, built into build/bench/literal): microseconds
%   per call and calls per second of .oct, .mex and the literal, medians
%   over alternating rounds (and the best round), with the targets
%     calls/s .oct >= 1x the literal's at 10 x 2, 2x at 1,000 x 20, 5x at
%     10,000 x 40 and 20x at 100,000 x 50.
%
%   The module directories come from the environment: DROVAK_OCT_DIR (with
%   drovak_mex.oct and drovak_touch.oct) and DROVAK_MEX_DIR (the .mex
%   modules), each with the .m files beside the modules. DROVAK_BENCH_MODELS may name the
%   models to run ("calls", "medium", "large"; all three by default).

  oct_dir = getenv('DROVAK_OCT_DIR');
  mex_dir = getenv('DROVAK_MEX_DIR');
  if isempty(oct_dir) || isempty(mex_dir)
    error('drovak:bench', 'set DROVAK_OCT_DIR and DROVAK_MEX_DIR');
  end
  models = strsplit(strtrim(getenv('DROVAK_BENCH_MODELS')));
  if isempty(models{1})
    models = {'calls', 'medium', 'large'};
  end
  cores = nproc();
  fprintf('Octave %s, %d processors available\n', version(), cores);

  met = 0;
  missed = 0;
  for m = 1:numel(models)
    if strcmp(models{m}, 'calls')
      [met, missed] = repeated_calls(oct_dir, mex_dir, met, missed);
      [met, missed] = wrapper_calls(oct_dir, mex_dir, met, missed);
      continue;
    end
    switch models{m}
      case 'medium'
        N = 1e5; T = 50; runs = 5;
      case 'large'
        N = 1e6; T = 26; runs = 3;
      otherwise
        error('drovak:bench', 'unknown model "%s"', models{m});
    end
    fprintf('\n%s: N = %d, T = %d, L = 8, S = 16, G = 4 (history %.2f GB)\n', ...
            models{m}, N, T, N * 10 * (T + 1) * 8 / 1e9);
    tic;
    args = model_arguments(N, T);
    fprintf('  model built in %.1f s\n', toc);

    t_zeros = best_of(runs, @() zeros(N, 10, T + 1));
    shape = zeros(N, 10, T + 1); % the touch modules take its dimensions

    use_module(oct_dir, mex_dir);
    t_touch_oct = best_of(runs, @() drovak_touch(shape));
    [t_oct, peak_oct] = best_of(runs, @() drovak_mex(args{:}));
    use_module(mex_dir, oct_dir);
    t_touch_mex = best_of(runs, @() drovak_touch(shape));
    clear shape;
    [t_mex, peak_mex] = best_of(runs, @() drovak_mex(args{:}));
    use_module(oct_dir, mex_dir);

    history_gb = N * 10 * (T + 1) * 8 / 1e9;
    fprintf('  %-12s %9s %12s\n', 'what', 'seconds', 'peak GB');
    fprintf('  %-12s %9.3f %12s\n', 'zeros', t_zeros, '-');
    fprintf('  %-12s %9.3f %12s\n', 'touch .oct', t_touch_oct, '-');
    fprintf('  %-12s %9.3f %12s\n', 'touch .mex', t_touch_mex, '-');
    fprintf('  %-12s %9.3f %12.2f\n', 'call .oct', t_oct, peak_oct);
    fprintf('  %-12s %9.3f %12.2f\n', 'call .mex', t_mex, peak_mex);

    if cores >= 8
      [met, missed] = target(met, missed, t_oct <= 0.5 * t_zeros, ...
        sprintf('%s: call .oct %.3f s <= 0.5 x zeros %.3f s (%.2fx zeros)', ...
                models{m}, t_oct, t_zeros, t_oct / t_zeros));
    else
      fprintf('  [n/a ] %s: call .oct is %.2fx zeros (fewer than 8 cores)\n', ...
              models{m}, t_oct / t_zeros);
    end
    [met, missed] = target(met, missed, t_mex <= t_touch_mex + 1.2 * t_oct, ...
      sprintf('%s: call .mex %.3f s <= touch .mex + 1.2 x call .oct = %.3f s', ...
              models{m}, t_mex, t_touch_mex + 1.2 * t_oct));
    [met, missed] = target(met, missed, peak_oct < 1.5 * history_gb, ...
      sprintf('%s: call .oct adds %.2f GB at its peak, one history is %.2f GB', ...
              models{m}, peak_oct, history_gb));
    clear args;
  end
  fprintf('\n  %d met, %d missed\n', met, missed);
end

function use_module(first, other)
% Puts the module directory FIRST on the path instead of OTHER.
  if any(strcmp(strsplit(path(), pathsep()), other))
    rmpath(other);
  end
  addpath(first);
  clear -f drovak_mex drovak_touch;
end

function [best, peak_gb] = best_of(runs, f)
% Fastest of RUNS calls of F (its result dropped) in seconds, and the most
% any call added to the process's peak resident size, in GB.
  best = inf;
  peak_gb = 0;
  for r = 1:runs
    before = resident_kb('VmRSS');
    reset_peak();
    tic;
    out = f(); %#ok<NASGU> the result is held until the clock stops
    elapsed = toc;
    peak = resident_kb('VmHWM');
    clear out;
    best = min(best, elapsed);
    if ~isnan(before) && ~isnan(peak)
      peak_gb = max(peak_gb, (peak - before) * 1024 / 1e9);
    end
  end
end

function reset_peak()
% Sets the peak resident size back to the current one (Linux).
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid >= 0
    fputs(fid, '5');
    fclose(fid);
  end
end

function kb = resident_kb(key)
% A size line of /proc/self/status, in kB; NaN where there is none.
  kb = NaN;
  text = fileread('/proc/self/status');
  tok = regexp(text, [key ':\s*(\d+)\s*kB'], 'tokens', 'once');
  if ~isempty(tok)
    kb = str2double(tok{1});
  end
end

function [met, missed] = target(met, missed, ok, text)
  if ok
    fprintf('  [PASS] %s\n', text);
    met = met + 1;
  else
    fprintf('  [MISS] %s\n', text);
    missed = missed + 1;
  end
end

function [met, missed] = repeated_calls(oct_dir, mex_dir, met, missed)
% Repeated calls of one model at a time, the history dropped after each:
% rounds in which the literal module, the .oct and the .mex (a copy of
% drovak_mex.mex under another name, so that both entries stay loaded) each
% make as many calls as fill about a tenth of a second, in an order that
% alternates from round to round. The ratios are those of calls per second
% against the literal's in the same round; the medians and the best round
% are printed. 10,000 x 50 has a history just above 32 MiB, where a
% history allocated per call comes fresh from the system each time.
  lit_dir = getenv('DROVAK_LITERAL_DIR');
  if isempty(lit_dir) || ~exist(fullfile(lit_dir, 'drovak_literal.mex'), 'file')
    fprintf('\ncalls: no drovak_literal.mex (DROVAK_LITERAL_DIR): skipped\n');
    return;
  end
  copy_dir = tempname();
  mkdir(copy_dir);
  copyfile(fullfile(mex_dir, 'drovak_mex.mex'), ...
           fullfile(copy_dir, 'drovak_mex_viamex.mex'));
  addpath(lit_dir);
  addpath(copy_dir);
  use_module(oct_dir, mex_dir);
  sizes = [10 2; 1000 20; 10000 40; 10000 50; 100000 50];
  targets = [1 2 5 NaN 20];
  rounds = 9;
  mex_vs_oct = [];
  fprintf('\nrepeated calls (L = 8, S = 16, G = 4; default threads), %d rounds\n', ...
          rounds);
  fprintf('  %-22s %-7s %11s %11s %12s %9s %9s\n', 'N x T', 'entry', ...
          'us/call', 'best us', 'calls/s', 'x literal', 'best x');
  for s = 1:rows(sizes)
    N = sizes(s, 1);
    T = sizes(s, 2);
    args = model_arguments(N, T);
    f = {@() drovak_literal(args{:}), @() drovak_mex(args{:}), ...
         @() drovak_mex_viamex(args{:})};
    names = {'literal', '.oct', '.mex'};
    % The same history from all three.
    h = f{1}();
    if ~isequal(h, f{2}()) || ~isequal(h, f{3}())
      error('drovak:bench', '%d x %d: the entries disagree with the literal', N, T);
    end
    clear h;
    % Calls per timing: about 0.1 s of the literal's.
    tic; f{1}(); one = toc;
    calls = max(1, min(20000, round(0.1 / max(one, 1e-7))));
    per = zeros(rounds, 3);
    for r = 1:rounds
      order = 1:3;
      if mod(r, 2) == 0
        order = [3 2 1];
      end
      for v = order
        g = f{v};
        tic;
        for c = 1:calls
          out = g(); %#ok<NASGU>
        end
        per(r, v) = toc / calls;
        clear out;
      end
    end
    ratio = per(:, 1) ./ per; % calls/s against the literal, per round
    label = sprintf('%d x %d', N, T);
    if N * 10 * (T + 1) * 8 > 32 * 2^20
      label = [label sprintf(' (%.0f MiB)', N * 10 * (T + 1) * 8 / 2^20)];
    end
    for v = 1:3
      fprintf('  %-22s %-7s %11.1f %11.1f %12.0f %9.2f %9.2f\n', label, ...
              names{v}, 1e6 * median(per(:, v)), 1e6 * min(per(:, v)), ...
              1 / median(per(:, v)), median(ratio(:, v)), max(ratio(:, v)));
      label = '';
    end
    if ~isnan(targets(s))
      [met, missed] = target(met, missed, median(ratio(:, 2)) >= targets(s), ...
        sprintf('%d x %d: calls/s .oct %.2fx the literal''s (>= %gx)', ...
                N, T, median(ratio(:, 2)), targets(s)));
    end
    % The fixed cost of the .mex entry: within 5 us of the literal module on
    % the smallest call (medians of the rounds; the best round beside).
    if N == 10 && T == 2
      extra = 1e6 * (median(per(:, 3)) - median(per(:, 1)));
      [met, missed] = target(met, missed, extra <= 5, ...
        sprintf(['%d x %d: .mex %.1f us over the literal (<= 5 us; best ' ...
                 'round %.1f us; limit: Octave''s MEX layer, about 17 us ' ...
                 'of the 47 inputs'' wrappers, is in both)'], N, T, extra, ...
                1e6 * min(per(:, 3) - per(:, 1))));
    end
    % Above 32 MiB the .mex keeps its pace: its calls/s against the .oct's
    % no lower than just below (10,000 x 40, 31 MiB).
    if N == 10000
      mex_vs_oct(T) = median(per(:, 2) ./ per(:, 3));
      if T == 50 && numel(mex_vs_oct) >= 40
        below = mex_vs_oct(40);
        [met, missed] = target(met, missed, mex_vs_oct(50) >= 0.9 * below, ...
          sprintf(['10000 x 50 (above 32 MiB): calls/s .mex %.2fx the ' ...
                   '.oct''s, 10000 x 40 (below): %.2fx (>= 0.9 x that)'], ...
                  mex_vs_oct(50), below));
      end
    end
    clear args f g;
  end
  rmpath(copy_dir);
  rmpath(lit_dir);
  clear -f drovak_mex_viamex drovak_literal;
  confirm_recursive_rmdir(false, 'local');
  rmdir(copy_dir, 's');
end

function [met, missed] = wrapper_calls(oct_dir, mex_dir, met, missed)
% The fixed cost of drovak_simulate and drovak_tabulate over the module
% they call (.oct): rounds of calls of each, alternating with the module's
% own, medians of the differences per call (and the best round), against
% the target of 0.3 ms at 10 x 2 and 1,000 x 20.
  use_module(oct_dir, mex_dir);
  rounds = 9;
  fprintf(['\nwrappers over their module (.oct), %d ' ...
           'rounds\n'], rounds);
  fprintf('  %-12s %-16s %-8s %11s %11s %11s\n', 'N x T', 'wrapper', ...
          'threads', 'module ms', 'over ms', 'best ms');
  tables = struct('shares', {{'period', 'state'}});
  % On the default threads and on one: between calls the engine's workers
  % wait a while, then sleep; a wrapper's work between two calls lets them
  % fall asleep, and waking them is part of the figure on many threads.
  saved = getenv('DROVAK_NUM_THREADS');
  for threads = {'', '1'}
  setenv('DROVAK_NUM_THREADS', threads{1});
  for s = [10 2; 1000 20]'
    model = drovak_example_model('N', s(1), 'T', s(2), 'L', 8, 'S', 16, ...
                                 'G', 4, 'seed', 1);
    args = model_arguments(s(1), s(2));
    pairs = {'drovak_simulate', @() drovak_simulate(model), ...
             @() drovak_mex(args{:})
             'drovak_tabulate', @() drovak_tabulate(model, tables), ...
             @() drovak_tabulate_mex(args{:}, tables)};
    for w = 1:rows(pairs)
      f = pairs(w, 2:3);
      f{1}(); f{2}(); % warm: the kept layout, the module
      tic; f{2}(); one = toc;
      calls = max(1, min(5000, round(0.05 / max(one, 1e-7))));
      per = zeros(rounds, 2);
      for r = 1:rounds
        for v = 1:2
          g = f{v};
          tic;
          for c = 1:calls
            out = g(); %#ok<NASGU>
          end
          per(r, v) = toc / calls;
        end
      end
      over = 1e3 * (per(:, 1) - per(:, 2));
      shown = threads{1};
      if isempty(shown)
        shown = 'default';
      end
      fprintf('  %-12s %-16s %-8s %11.3f %11.3f %11.3f\n', ...
              sprintf('%d x %d', s(1), s(2)), pairs{w, 1}, shown, ...
              1e3 * median(per(:, 2)), median(over), min(over));
      [met, missed] = target(met, missed, median(over) <= 0.3, ...
        sprintf(['%d x %d, %s threads: %s %.3f ms over its module (<= 0.3 ' ...
                 'ms; limit: the wrapper''s options and its call of ' ...
                 'drovak_model_mex, which looks the 47 fields up by name; ' ...
                 'a model that needs converting takes the wrapper''s own ' ...
                 'path, 0.2-0.5 ms)'], ...
                s(1), s(2), shown, pairs{w, 1}, median(over)));
    end
  end
  end
  setenv('DROVAK_NUM_THREADS', saved);
end

function args = model_arguments(N, T)
  % The example model of N agents over T periods (8 levels, 16 sites, 4
  % groups, seed 1) as the 47 arguments of a drovak_mex call, in order.
  model = drovak_example_model('N', N, 'T', T, 'L', 8, 'S', 16, 'G', 4, ...
                               'seed', 1);
  table = drovak_arguments();
  args = cell(1, numel(table));
  for k = 1:numel(table)
    args{k} = model.(table(k).name);
  end
end
