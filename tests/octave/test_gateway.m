function test_gateway()
%TEST_GATEWAY drovak_mex as Octave calls it: result, refusals, faults.
%   Runs against the module first on the path (the MEX module or the native
%   one, DROVAK_MODULE_VARIANT) and compares it with the other variant,
%   found under DROVAK_BUILD_DIR. Raises an error on the first failure.

  check_ordinary_call();
  check_results_stay_the_callers();
  check_no_output_requested();
  check_inputs_beyond_the_47th();
  check_no_periods();
  check_no_agents();
  check_no_agents_over_the_most_periods();
  check_more_than_one_output();
  check_interrupt();
  check_other_signals_are_no_interrupt();
  check_out_of_memory();
  check_one_slice();
  check_slices_beyond_the_last_are_zero();
  check_refusals();
  check_simulation_faults();
  check_host_array_kinds();
  check_touch();
  check_variants_agree();
end

% ---------------------------------------------------------------------------

function check_ordinary_call()
  [~, num] = drovak_arguments();
  [fields, f] = drovak_fields();
  [~, code] = drovak_states();
  N = 5; T = 3;
  a = gw_small_model(N, T, 2, 4, 2);
  init = a{num.init_history};
  h = drovak_mex(a{:});
  expect(isa(h, 'double') && isreal(h) && ~issparse(h), 'history is real double');
  expect(isequal(size(h), [N numel(fields) T+1]), 'history is N x 10 x (T+1), got %s', ...
         mat2str(size(h)));
  unstamped = setdiff(1:numel(fields), [f.period, f.track_tried]);
  expect(same_bits(h(:, unstamped, 1), init(:, unstamped, 1)), ...
         'slice 1 is init_history''s but for what period 1 records');
  expect(same_bits(a{num.init_history}, init), 'init_history is left as it was');
  kept = [f.agent_id, f.level_a, f.level_b, f.group];
  records = [fields(~[fields.carried]).number];
  for t = 1:T
    expect(all(h(:, f.period, t) == t), 'period stamp of slice %d', t);
    expect(all(h(:, f.track_tried, t) == 2), 'idle agents try track 2 in period %d', t);
    expect(same_bits(h(:, kept, t+1), init(:, kept, 1)), ...
           'carried fields of slice %d', t + 1);
    expect(all(h(:, f.state, t+1) == code.IDLE & h(:, f.site, t+1) == 0), ...
           'idle agents stay idle without a site in slice %d', t + 1);
  end
  expect(all(all(h(:, records, T+1) == 0)), ...
         'per-period fields of the last slice are 0');
end

function check_results_stay_the_callers()
  % Both modules write a later call into a history they returned once
  % nothing refers to it any more (the MEX module from 64 KiB up, below
  % which it hands over an array of the MEX interface); whatever the caller
  % still holds (a result, an alias sharing its storage, a copy changed in
  % place, a cell's element) must stay as it was, over calls of the same
  % size. 40 slots make 19 kB, 400 make 192 kB.
  for N = [40 400]
    a = gw_random_model(N, 5, 3, 4, 2, 21);
    b = gw_random_model(N, 5, 3, 4, 2, 22);
    want_a = drovak_mex(a{:}) + 0; % own copies: nothing refers to the results
    want_b = drovak_mex(b{:}) + 0;
    expect(~isequal(want_a, want_b), 'the two models differ');
    h1 = drovak_mex(a{:});
    expect(same_bits(h1, want_a), 'N = %d: a call into a released history', N);
    alias = reshape(h1, [], 1); % shares h1's storage
    clear h1;
    h2 = drovak_mex(b{:});
    expect(same_bits(h2, want_b), 'N = %d: the second call', N);
    expect(same_bits(alias, want_a(:)), 'N = %d: an alias of a result stays', N);
    h2(1) = -1; % Octave copies h2 for the change
    in_cell = {drovak_mex(a{:})};
    for k = 1:4
      h3 = drovak_mex(b{:});
      expect(same_bits(h3, want_b), 'N = %d: call %d assigned over the last', ...
             N, k);
    end
    expect(same_bits(alias, want_a(:)), 'N = %d: the alias, after the calls', N);
    expect(h2(1) == -1 && same_bits(h2(2:end), want_b(2:end)), ...
           'N = %d: a result changed in place stays as changed', N);
    expect(same_bits(in_cell{1}, want_a), ...
           'N = %d: a result held in a cell stays', N);
    c = gw_random_model(7, 3, 3, 4, 2, 23);
    other = drovak_mex(c{:});
    expect(isequal(size(other), [7 10 4]), 'N = %d: a call of another size', N);
    expect(same_bits(drovak_mex(a{:}), want_a), ...
           'N = %d: and back to the first size', N);
  end
end

function check_no_output_requested()
  a = gw_small_model(4, 2, 2, 2, 2);
  h = drovak_mex(a{:});
  clear ans;
  drovak_mex(a{:});
  expect(exist('ans', 'var') == 1, 'a call without an output still sets ans');
  expect(same_bits(ans, h), 'ans holds the history');
end

function check_inputs_beyond_the_47th()
  a = gw_small_model(4, 2, 2, 2, 2);
  h = drovak_mex(a{:});
  extras = {{'text'}, {int8(1), struct('x', 1), {2}}, {zeros(3, 3, 3)}};
  for k = 1:numel(extras)
    h2 = drovak_mex(a{:}, extras{k}{:});
    expect(same_bits(h2, h), 'inputs beyond the 47th are ignored (case %d)', k);
  end
end

function check_no_periods()
  [args, num] = drovak_arguments();
  N = 4;
  a = gw_small_model(N, 0, 2, 2, 2);
  % Odd values are copied bit for bit: NaN, -0, infinities, odd states.
  init = reshape((1:N*10) / 7, N, 10);
  init(1, 2) = NaN; init(2, 2) = -0; init(3, 6) = -Inf; init(4, 7) = Inf;
  init(2, 5) = 2.5;
  a{num.init_history} = init;
  h = drovak_mex(a{:});
  expect(same_bits(h, init), 'n_periods = 0: history is init_history');
  % Arrays whose named sizes have no element may be empty.
  b = a;
  for k = per_period(args)
    b{k} = zeros(0, 0, class(a{k}));
  end
  expect(same_bits(drovak_mex(b{:}), init), ...
         'n_periods = 0 with empty draws and tables');
  b{num.n_periods} = int32(-2);
  expect(same_bits(drovak_mex(b{:}), init), 'negative n_periods counts as 0');
  b{num.n_periods} = int32(0);
  b{num.init_history} = cat(3, init, 7 * ones(N, 10));
  h = drovak_mex(b{:});
  expect(isequal(size(h), [N 10 2]) && same_bits(h(:, :, 1), init) && ...
         all(all(h(:, :, 2) == 0)), 'n_periods = 0 with a second slice');
end

function check_no_agents()
  [args, num] = drovak_arguments();
  T = 2;
  a = gw_small_model(0, T, 2, 2, 2);
  h = drovak_mex(a{:});
  expect(isequal(size(h), [0 10 T+1]), 'n_agents = 0: 0 x 10 x (T+1), got %s', ...
         mat2str(size(h)));
  a{num.init_history} = [];
  for k = find(strncmp({args.name}, 'u_', 2))   % the draws
    a{k} = [];
  end
  h = drovak_mex(a{:});
  expect(isempty(h) && isequal(size(h), [0 0]), ...
         'n_agents = 0 with an empty init_history: empty, got %s', mat2str(size(h)));
  a{num.init_history} = zeros(0, 10);
  h = drovak_mex(a{:});
  expect(isequal(size(h), [0 10 T+1]), 'n_agents = 0, one empty slice: %s', ...
         mat2str(size(h)));
  a{num.n_agents} = int32(-3);
  a{num.init_history} = [];
  expect(isempty(drovak_mex(a{:})), 'negative n_agents counts as 0');
end

function check_no_agents_over_the_most_periods()
  % An empty panel over intmax('int32') periods returns at once (it used to
  % step through every period and then never return).
  [args, num] = drovak_arguments();
  a = gw_small_model(0, 1, 0, 0, 0);
  a{num.init_history} = zeros(0, 10);
  a{num.n_periods} = intmax('int32');
  for k = per_period(args)    % draws and per-period tables: empty
    a{k} = zeros(0, 0, class(a{k}));
  end
  h = drovak_mex(a{:});
  expect(isempty(h), 'an empty panel: empty history, got %s', mat2str(size(h)));
end

function check_more_than_one_output()
  [~, num] = drovak_arguments();
  a = gw_small_model(4, 2, 2, 2, 2);
  expect_error(@() two_outputs(a), 'drovak:nargout', 'two outputs', ...
               'one output');
  % Refused before the inputs are looked at.
  expect_error(@() two_outputs(with(a, num.n_agents, 'x')), 'drovak:nargout', ...
               'two outputs of a bad call', 'not 2');
end

function two_outputs(a)
  [h, x] = drovak_mex(a{:});
end

function check_interrupt()
  % Ctrl-C (SIGINT) during a call stops it, assigns nothing and frees the
  % history: the MEX module raises drovak:interrupted and the session goes
  % on; the native entry raises Octave's own interrupt, which ends a script
  % as Ctrl-C does in any builtin. On 1, 2 and 4 worker threads, several
  % times each: the MEX module once let the call run to its end on several
  % threads. The signal is sent from outside once the call has created its
  % history (the child's address space has grown by most of it), so it
  % always lands inside the engine; the call then has seconds of work left.
  % Times are from the signal to the end of the call, as the child sees them.
  % The child's code goes into a double-quoted shell word: its $ are \$.
  N = 200000; T = 100;
  history_kb = N * 10 * (T + 1) * 8 / 1024;
  sanitized = ~isempty(getenv('DROVAK_SANITIZED'));
  trials = 3;
  if sanitized
    trials = 1;   % Octave runs some twenty times slower there
  end
  mex = strcmp(getenv('DROVAK_MODULE_VARIANT'), 'mex');
  for threads = [1 2 4]
    stopped = zeros(1, trials);
    kept = zeros(1, trials);
    for trial = 1:trials
      [status, out] = run_child(sprintf([ ...
          'a = gw_small_model(%d, %d, 2, 2, 2); [~, num] = drovak_arguments(); ', ...
          'a{num.init_history} = a{num.init_history}(:, :, 1); ', ...
          'vm = @() str2double(regexp(fileread(''/proc/self/status''), ', ...
          '''VmSize:\\s*(\\d+)'', ''tokens'', ''once'')); ', ...
          'before = vm(); sent = [tempname() ''.sent'']; ', ...
          'system(sprintf([''(n=0; while [ \\$n -lt 6000 ] && [ \\$(grep VmSize /proc/%%d/status | tr -dc 0-9) -lt %%d ]; '', ', ...
          '''do n=\\$((n+1)); sleep 0.005; done; sleep 0.05; date +%%%%s.%%%%N > %%s; kill -INT %%d) &''], ', ...
          'getpid(), round(before + 0.9 * %d), sent, getpid())); ', ...
          'try, unwind_protect, h = drovak_mex(a{:}); disp(''finished''); ', ...
          'unwind_protect_cleanup, t = time(); s = -1; ', ...
          'if exist(sent, ''file''), s = t - str2double(fileread(sent)); delete(sent); end; ', ...
          'printf(''assigned %%d stopped %%.3f kept %%d\\n'', exist(''h'', ''var''), s, vm() - before); ', ...
          'end_unwind_protect; catch e, disp([''caught '', e.identifier]); end'], ...
          N, T, history_kb), threads);
      what = sprintf('%d threads, trial %d', threads, trial);
      r = regexp(out, 'assigned (\d+) stopped (\S+) kept (-?\d+)', 'tokens', 'once');
      expect(isempty(strfind(out, 'finished')) && numel(r) == 3 && ...
             strcmp(r{1}, '0'), ...
             'an interrupted call ran to its end or assigned (%s): (%d) %s', ...
             what, status, out);
      stopped(trial) = str2double(r{2});
      kept(trial) = str2double(r{3});
      % The signal was sent (>= 0) and the call ended well before its work
      % was done; the limit is generous for a loaded machine.
      expect(stopped(trial) >= 0 && stopped(trial) < 5, ...
             'Ctrl-C stopped the call %s s after the signal (%s): %s', ...
             r{2}, what, out);
      % Freed: the address space is back within a tenth of the history.
      % Not under AddressSanitizer, whose allocator may keep freed memory.
      expect(sanitized || str2double(r{3}) < history_kb / 10, ...
             'the history of an interrupted call was kept (%s kB, %s): %s', ...
             r{3}, what, out);
      if mex
        expect(status == 0 && ~isempty(strfind(out, 'caught drovak:interrupted')), ...
               'Ctrl-C in the MEX module: drovak:interrupted (%s), got (%d) %s', ...
               what, status, out);
      else
        expect(status ~= 0 && isempty(strfind(out, 'caught')), ...
               'Ctrl-C in the native entry: Octave''s interrupt (%s), got (%d) %s', ...
               what, status, out);
      end
    end
    fprintf(['check_interrupt: %s module, threads = %d: stopped after %s s, ', ...
             'address space after it %s kB above before (history %d kB)\n'], ...
            getenv('DROVAK_MODULE_VARIANT'), threads, mat2str(stopped, 3), ...
            mat2str(kept), history_kb);
  end
end

function check_other_signals_are_no_interrupt()
  % A signal other than Ctrl-C does not stop a call. Octave's handler takes
  % SIGCHLD, SIGALRM, SIGUSR1 and others as well as SIGINT, and the entries
  % once took any of them for an interrupt: a process started with
  % system(..., 'async') that ended during a call stopped it. Here one ends
  % 0.3 s into a call of several seconds on one thread.
  [status, out] = run_child(['a = gw_small_model(200000, 100, 2, 2, 2); ', ...
      '[~, num] = drovak_arguments(); a{num.init_history} = a{num.init_history}(:, :, 1); ', ...
      'system(''sleep 0.3'', false, ''async''); ', ...
      'try, h = drovak_mex(a{:}); printf(''finished %d\n'', exist(''h'', ''var'')); ', ...
      'catch e, disp([''caught '', e.identifier]); end']);
  expect(status == 0 && ~isempty(strfind(out, 'finished 1')), ...
         'a child process that ended during the call stopped it: (%d) %s', ...
         status, out);
end

function check_out_of_memory()
  % A history the address space cannot hold is drovak:out_of_memory from
  % both entries (the MEX module once reported Octave's failed allocation
  % as drovak:internal). The child limits its own address space to 64 MiB
  % above what it holds once the inputs exist; the history needs 208 MB.
  % Both entries allocate a history this large through the form of
  % operator new that returns null, which works under AddressSanitizer too
  % (whose throwing operator new ends the process instead).
  [status, out] = run_child(['a = gw_small_model(100000, 25, 2, 2, 2); ', ...
      '[~, num] = drovak_arguments(); a{num.init_history} = a{num.init_history}(:, :, 1); ', ...
      'vm = str2double(regexp(fileread(''/proc/self/status''), ', ...
      '''VmSize:\s*(\d+)'', ''tokens'', ''once'')); ', ...
      'system(sprintf(''prlimit --pid %d --as=%d'', getpid(), (vm + 65536) * 1024)); ', ...
      'try, h = drovak_mex(a{:}); disp(''finished''); ', ...
      'catch e, disp([''caught '', e.identifier]); end']);
  expect(status == 0 && ~isempty(strfind(out, 'caught drovak:out_of_memory')), ...
         'a history beyond the address space: drovak:out_of_memory, got (%d) %s', ...
         status, out);
end

function [status, out] = run_child(code, threads)
  % Runs code in a child Octave with this test's path and the module, on
  % `threads` worker threads (default 1). The code may not contain double
  % quotes.
  if nargin < 2
    threads = 1;
  end
  setup = ['addpath(fullfile(getenv(''DROVAK_SOURCE_DIR''), ''tests'', ''octave'')); ', ...
           'addpath(getenv(''DROVAK_MODULE_DIR'')); '];
  cli = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  old = getenv('DROVAK_NUM_THREADS');
  setenv('DROVAK_NUM_THREADS', sprintf('%d', threads));
  [status, out] = system([cli ' --no-gui --norc --no-history --eval "' setup code '"']);
  setenv('DROVAK_NUM_THREADS', old);
end

function check_one_slice()
  [~, num] = drovak_arguments();
  N = 6; T = 4;
  a = gw_random_model(N, T, 3, 4, 2, 11);
  full = a{num.init_history};
  full(:, :, 2:end) = 7;           % later slices of the input have no effect
  b = a;
  b{num.init_history} = full;
  h_full = drovak_mex(b{:});
  a{num.init_history} = full(:, :, 1);
  h = drovak_mex(a{:});
  expect(isequal(size(h), [N 10 T+1]), 'one slice gives N x 10 x (T+1), got %s', ...
         mat2str(size(h)));
  expect(same_bits(h, h_full), 'one slice runs as the whole init_history');
end

function check_slices_beyond_the_last_are_zero()
  [~, num] = drovak_arguments();
  N = 6; T = 3;
  a = gw_random_model(N, T, 3, 4, 2, 5);
  h = drovak_mex(a{:});
  for round = 1:3   % again and again: new memory may hold old histories
    b = a;
    b{num.init_history} = cat(3, a{num.init_history}, 9 * ones(N, 10, 2));
    g = drovak_mex(b{:});
    expect(isequal(size(g), [N 10 T+3]), 'history keeps init_history''s slices');
    expect(same_bits(g(:, :, 1:T+1), h), 'written slices as without extras');
    expect(all(all(all(g(:, :, T+2:T+3) == 0))) && ...
           ~any(signbit(reshape(g(:, :, T+2:T+3), [], 1))), ...
           'slices beyond T+1 are +0');
    b{num.init_history} = cat(4, a{num.init_history}, 5 * ones(N, 10, T+1));
    g = drovak_mex(b{:});
    expect(isequal(size(g), [N 10 T+1 2]), 'a four-dimensional history');
    expect(same_bits(g(:, :, :, 1), h) && all(all(all(g(:, :, :, 2) == 0))), ...
           'the second block of a four-dimensional history is 0');
  end
end

function check_refusals()
  [~, num] = drovak_arguments();
  N = 3; T = 2; L = 2; S = 2; G = 2;
  a = gw_small_model(N, T, L, S, G);
  cases = {
    % what, arguments, identifier, text of the message
    'no inputs', {}, 'drovak:nargin', sprintf('%d input arguments expected, got 0', numel(a))
    'one input short', a(1:end - 1), 'drovak:nargin', sprintf('%d input arguments expected, got %d', numel(a), numel(a) - 1)
    'a size as double', with(a, num.n_agents, double(N)), 'drovak:class', ...
        [argument_text('n_agents') ' must be an int32 array, got double']
    'draws as int32', with(a, num.u_site, int32(a{num.u_site})), 'drovak:class', ...
        [argument_text('u_site') ' must be a double array, got int32']
    'a table as logical', with(a, num.rule0_track, false(L, L, G, T)), 'drovak:class', ...
        [argument_text('rule0_track') ' must be an int32 array, got logical']
    'a table as single', with(a, num.chance4_t1, single(a{num.chance4_t1})), 'drovak:class', ...
        [argument_text('chance4_t1') ' must be a double array, got single']
    'a table as uint32', with(a, num.accept4_t1, uint32(a{num.accept4_t1})), 'drovak:class', ...
        [argument_text('accept4_t1') ' must be an int32 array, got uint32']
    'a probability as text', with(a, num.p_exit, '0'), 'drovak:class', ...
        [argument_text('p_exit') ' must be a double array, got char']
    'weights in a cell', with(a, num.site_weights, {0.5, 0.5}), 'drovak:class', ...
        [argument_text('site_weights') ' must be a double array, got cell']
    'a struct history', with(a, num.init_history, struct('h', 1)), 'drovak:class', ...
        [argument_text('init_history') ' must be a double array, got struct']
    'complex draws', with(a, num.u_chance, a{num.u_chance} + 1i), 'drovak:complex', ...
        [argument_text('u_chance') ' must be real, got a complex double array']
    'a sparse site chain', with(a, num.site_cdf, sparse(a{num.site_cdf})), 'drovak:sparse', ...
        [argument_text('site_cdf') ' must be a full array, got a sparse double array']
    'an empty size', with(a, num.n_periods, int32([])), 'drovak:shape', ...
        [argument_text('n_periods') ' must be a scalar (at least one element), got an empty 0 x 0 array']
    'an empty probability', with(a, num.p_level, zeros(1, 0)), 'drovak:shape', ...
        [argument_text('p_level') ' must be a scalar']
    'one drop-out probability', with(a, num.p_drop, 0), 'drovak:shape', ...
        [argument_text('p_drop') ' must have at least 2 elements, got 1 (1 x 1)']
    'a weight short', with(a, num.group_weights, 1), 'drovak:shape', ...
        [argument_text('group_weights') ' must have at least n_groups = 2 elements']
    'draws a slot short', with(a, num.u_exit, a{num.u_exit}(1:N-1, :)), 'drovak:shape', ...
        [argument_text('u_exit') ' must be n_agents x n_periods = 3 x 2 (the last dimension may be larger), got 2 x 2']
    'draws a period short', with(a, num.u_group, a{num.u_group}(:, 1)), 'drovak:shape', ...
        [argument_text('u_group')]
    'nine fields', with(a, num.init_history, a{num.init_history}(:, 1:9, :)), 'drovak:shape', ...
        [argument_text('init_history') ' must be n_agents x 10 x (n_periods+1) = 3 x 10 x 3 (or more slices), got 3 x 9 x 3']
    'two slices for two periods', with(a, num.init_history, a{num.init_history}(:, :, 1:2)), 'drovak:shape', ...
        [argument_text('init_history')]
    'five dimensions', with(a, num.init_history, cat(5, a{num.init_history}, a{num.init_history})), 'drovak:shape', ...
        [argument_text('init_history') ' must have at most 4 dimensions, got 5 (3 x 10 x 3 x 1 x 2)']
    'the site chain a column short', with(a, num.site_cdf, a{num.site_cdf}(:, 1)), 'drovak:shape', ...
        [argument_text('site_cdf')]
    'one regime', with(a, num.value_t2, a{num.value_t2}(:, :, :, 1)), 'drovak:shape', ...
        [argument_text('value_t2') ' must be n_levels x n_levels x n_sites x 2 = 2 x 2 x 2 x 2']
    'a group too many', with(a, num.chance0_t1, zeros(L, L, G+1, T)), 'drovak:shape', ...
        [argument_text('chance0_t1')]
    'the candidate short', with(a, num.accept3_t2, a{num.accept3_t2}(:, :, :, :, 1, :)), 'drovak:shape', ...
        [argument_text('accept3_t2')]
    'tables beyond 64 bits', with(with(with(a, num.n_levels, int32(65536)), num.n_sites, int32(65536)), num.n_groups, int32(65536)), ...
        'drovak:too_large', ['make ' argument_text('chance3_t1') ' too large to address in 64 bits']
  };
  for k = 1:rows(cases)
    [what, args, id, text] = cases{k, :};
    expect_error(@() drovak_mex(args{:}), id, what, text);
  end
end

function check_simulation_faults()
  [~, num] = drovak_arguments();
  [~, f] = drovak_fields();
  N = 3; T = 2; L = 2;
  a = gw_small_model(N, T, L, 2, 2);
  h = drovak_mex(a{:});
  b = a;
  b{num.init_history}(2, f.level_a, 1) = L + 1;  % slot 2's level_a beyond n_levels
  expect_error(@() drovak_mex(b{:}), 'drovak:simulation', 'a level beyond the tables', ...
      'drovak_mex: period 1, slot 2: level_a = 3 is not a valid index (allowed 1..2, n_levels = 2)', ...
      true);
  b = a;
  b{num.p_exit} = 1;                  % everybody exits in period 1 ...
  b{num.group_weights} = [0.25; 0.125];      % ... and the groups' sum stays below the draws
  expect_error(@() drovak_mex(b{:}), 'drovak:simulation', 'a group draw beyond its table', ...
      'drovak_mex: period 1, slot 1: u_group = 0.5 lies above the last entry of group_cum (0.375)', ...
      true);
  expect(same_bits(drovak_mex(a{:}), h), 'a call after a fault runs as before');
end

function check_host_array_kinds()
  % Octave's ranges and index vectors (doubles stored otherwise) are read
  % by value.
  [~, num] = drovak_arguments();
  a = gw_random_model(5, 3, 3, 4, 2, 3);
  h = drovak_mex(a{:});
  b = a;
  b{num.p_drop} = 0.1:0.1:0.2;          % a range
  a{num.p_drop} = [0.1, 0.1 + 0.1];     % the same values, stored
  expect(same_bits(drovak_mex(b{:}), drovak_mex(a{:})), 'a range for p_drop');
  b = a;
  b{num.p_drop} = find([1 0 1]);        % an index vector, [1 3]
  a{num.p_drop} = [1 3];
  expect(same_bits(drovak_mex(b{:}), drovak_mex(a{:})), 'an index vector for p_drop');
  b = a;
  b{num.p_exit} = a{num.p_exit} * ones(1, 3);   % a scalar's first element is read
  expect(same_bits(drovak_mex(b{:}), drovak_mex(a{:})), 'scalars with more elements');
  b = a;
  b{num.u_exit} = reshape(a{num.u_exit}, 5, 1, 3); % draws over a further dimension
  expect(same_bits(drovak_mex(b{:}), drovak_mex(a{:})), 'draws of 5 x 1 x 3');
  expect(same_bits(drovak_mex(a{:}), drovak_mex(a{:})), 'repeatable');
  expect(~same_bits(h, zeros(size(h))), 'the random model does something');
end

function check_touch()
  x = rand(3, 10, 4);
  z = drovak_touch(x);
  expect(isa(z, 'double') && isreal(z) && isequal(size(z), size(x)) && ...
         all(z(:) == 0), 'drovak_touch: zeros of its input''s dimensions');
  z = drovak_touch(int32(zeros(2, 10, 1, 3)));
  expect(isequal(size(z), [2 10 1 3]) && all(z(:) == 0), 'drovak_touch of int32');
  expect(isempty(drovak_touch([])), 'drovak_touch of an empty array');
  expect_error(@() drovak_touch(), 'drovak:nargin', ...
               'drovak_touch without input', '1 input argument expected');
end

function check_variants_agree()
  [~, num] = drovak_arguments();
  [~, f] = drovak_fields();
  variant = getenv('DROVAK_MODULE_VARIANT');
  build = getenv('DROVAK_BUILD_DIR');
  if isempty(variant) || isempty(build)
    error('gw:setup', 'DROVAK_MODULE_VARIANT and DROVAK_BUILD_DIR must be set');
  end
  other = 'oct';
  if strcmp(variant, 'oct')
    other = 'mex';
  end
  here = fullfile(build, 'gateway', variant);
  there = fullfile(build, 'gateway', other);
  expect(strcmp(which('drovak_mex'), fullfile(here, ['drovak_mex.' variant])), ...
         'the %s module is the one under test, not %s', variant, which('drovak_mex'));

  models = {gw_random_model(40, 6, 3, 4, 2, 1), gw_random_model(9, 1, 2, 2, 4, 2), ...
            gw_small_model(0, 2, 2, 2, 2), gw_small_model(3, 0, 1, 1, 1)};
  bad = with(models{1}, num.u_site, int32(models{1}{num.u_site}));
  faulty = models{1};
  faulty{num.init_history}(7, f.level_b, 1) = 0;   % a placed agent at level_b 0
  faulty{num.init_history}(7, f.state, 1) = 1;
  [our_id, our_msg, their_id, their_msg] = deal(cell(1, 3));
  ours = cellfun(@(m) drovak_mex(m{:}), models, 'UniformOutput', false);
  [our_id{1}, our_msg{1}] = error_of(@() drovak_mex(bad{:}));
  [our_id{2}, our_msg{2}] = error_of(@() drovak_mex(faulty{:}));
  [our_id{3}, our_msg{3}] = error_of(@() drovak_mex(bad{1:end - 7}));

  old_path = path();
  restore = onCleanup(@() swap_back(old_path));
  rmpath(here);
  addpath(there);
  clear -f drovak_mex drovak_touch;
  expect(strcmp(which('drovak_mex'), fullfile(there, ['drovak_mex.' other])), ...
         'switched to the %s module, got %s', other, which('drovak_mex'));
  theirs = cellfun(@(m) drovak_mex(m{:}), models, 'UniformOutput', false);
  [their_id{1}, their_msg{1}] = error_of(@() drovak_mex(bad{:}));
  [their_id{2}, their_msg{2}] = error_of(@() drovak_mex(faulty{:}));
  [their_id{3}, their_msg{3}] = error_of(@() drovak_mex(bad{1:end - 7}));
  for k = 1:numel(models)
    expect(same_bits(ours{k}, theirs{k}), 'the .mex and .oct histories of model %d agree', k);
  end
  for k = 1:3
    expect(strcmp(our_id{k}, their_id{k}) && strcmp(our_msg{k}, their_msg{k}), ...
           'the .mex and .oct errors agree: %s "%s" against %s "%s"', ...
           our_id{k}, our_msg{k}, their_id{k}, their_msg{k});
  end
  expect(same_bits(drovak_touch(ours{1}), zeros(size(ours{1}))), ...
         'the other drovak_touch');
end

function swap_back(old_path)
  path(old_path);
  clear -f drovak_mex drovak_touch;
end
