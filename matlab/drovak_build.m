function out = drovak_build(varargin)
%DROVAK_BUILD Build the drovak modules from MATLAB or Octave, with mex alone.
%   DROVAK_BUILD, run with this folder (matlab/ of the project) on the path,
%   compiles drovak_mex, drovak_mex_seeded, drovak_draws_mex, the table
%   entries drovak_tabulate_mex and drovak_tabulate_mex_seeded and the
%   select entries drovak_select_mex and drovak_select_mex_seeded from the
%   project's sources with the compiler that mex (MATLAB) or mkoctfile
%   (Octave) uses, and puts beside them every .m file of the interface:
%   those of matlab/ (private/ included) and drovak_arguments.m,
%   drovak_fields.m and drovak_states.m, which it generates with the
%   project's tools/generate_m. It prints the folder; after
%       addpath(folder)
%   drovak_simulate and the rest are ready. No CMake is needed.
%
%   In MATLAB the modules are MEX files (interleaved complex, -R2018a). In
%   Octave they are the native .oct entries, the fast ones, and the MEX
%   entries go into the folder's mex/ subfolder with a copy of the .m files
%   (Octave prefers an .oct to a .mex of the same name in one folder).
%
%   DIR = DROVAK_BUILD(...) returns the folder. Options, as name-value
%   pairs:
%     'out'        the folder (created when missing); default
%                  <project>/build/drovak_build/<host>, <host> naming the
%                  program, its version and the platform
%     'random123'  the folder holding Random123's philox.h (found by
%                  itself in /usr/include/Random123, where Debian's and
%                  Ubuntu's librandom123-dev put it, and
%                  /usr/local/include/Random123)
%     'verbose'    true to show the compiler's output
%
%   The sources are those listed in the project's sources.txt, which the
%   CMake build reads as well. The library's sources are compiled once and
%   linked into every module; the C++ standard is C++20 and floating-point
%   contraction is off (-std=c++20 -ffp-contract=off, with MSVC /std:c++20
%   /fp:precise), so the results are bit for bit those of the CMake build.
%   Every build compiles everything again.
%
%   It needs a C++20 compiler: in Octave g++ (GCC 11 or later) and
%   Octave's headers (Debian and Ubuntu: apt-get install g++
%   liboctave-dev); in MATLAB a compiler chosen with mex -setup C++
%   (MinGW-w64 with GCC 11 or later, or Microsoft Visual C++ 2019 16.11 or
%   later).
%
%   See also DROVAK_SIMULATE.

  caller = 'drovak_build';
  id = 'drovak:build';
  o = parse_options(caller, id, varargin, {
    'out',       '',    @is_text,                       'a folder name'
    'random123', '',    @is_text,                       'a folder name'
    'verbose',   false, @(v) isscalar(v) && (islogical(v) || isnumeric(v)), ...
                                                        'true or false'
  });

  % The build changes folder; a folder that the path holds relative to the
  % current one (addpath('matlab')) would be lost on the way, with warnings.
  absolute_path();
  root = fileparts(fileparts(mfilename('fullpath')));
  list_file = fullfile(root, 'sources.txt');
  if exist(list_file, 'file') ~= 2
    error(id, ['%s: %s not found; run the drovak_build.m of a drovak ' ...
               'source tree (its matlab/ folder)'], caller, list_file);
  end
  [library, gateway] = read_sources(list_file, id, caller);

  in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if in_octave
    host = ['octave-', version(), '-', computer()];
  else
    host = ['matlab-', version('-release'), '-', computer('arch')];
  end
  out = o.out;
  if isempty(out)
    out = fullfile(root, 'build', 'drovak_build', host);
  elseif ~is_absolute(out)
    out = fullfile(pwd(), out);
  end
  r123 = find_random123(o.random123, id, caller);

  work = tempname();
  make_dir(work, id);
  remove_work = onCleanup(@() remove_dir(work)); %#ok<NASGU>

  c = struct('octave', in_octave, 'verbose', logical(o.verbose), ...
             'id', id, 'caller', caller, 'work', work);
  c.includes = {['-I', root], ['-I', fullfile(root, 'include')], ...
                ['-I', r123]};
  if in_octave
    c = octave_compiler(c);
    % mkoctfile takes the compiler's flags from the environment.
    old_flags = getenv('CXXFLAGS');
    restore_flags = onCleanup(@() setenv('CXXFLAGS', old_flags)); %#ok<NASGU>
    setenv('CXXFLAGS', c.cxxflags);
  else
    c = matlab_compiler(c);
  end
  fprintf('%s: compiler %s\n', caller, c.name);
  probe_cxx20(c);

  % The library and the gateway's core, once, for every module.
  sources = [library, gateway];
  fprintf('%s: compiling %d sources of the library\n', caller, numel(sources));
  objects = cell(1, numel(sources));
  for k = 1:numel(sources)
    objects{k} = compile(c, fullfile(root, sources{k}), ...
                         strrep(sources{k}, '/', '_'), {});
  end

  entries = {
    'drovak_mex',        {}
    'drovak_mex_seeded', {'-DDROVAK_SEEDED_ENTRY=1'}
    'drovak_draws_mex',  {'-DDROVAK_DRAWS_ENTRY=1'}
    'drovak_tabulate_mex', {'-DDROVAK_TABULATE_ENTRY=1'}
    'drovak_tabulate_mex_seeded', {'-DDROVAK_TABULATE_ENTRY=1', ...
                                   '-DDROVAK_SEEDED_ENTRY=1'}
    'drovak_select_mex', {'-DDROVAK_SELECT_ENTRY=1'}
    'drovak_select_mex_seeded', {'-DDROVAK_SELECT_ENTRY=1', ...
                                 '-DDROVAK_SEEDED_ENTRY=1'}
  };
  % The model entry, which hands a model struct to one of them, has its
  % own source.
  clear_modules([entries(:, 1); {'drovak_model_mex'}]);
  make_dir(out, id);
  if in_octave
    mex_dir = fullfile(out, 'mex');
    make_dir(mex_dir, id);
    % The MEX entries read their inputs' descriptions from the Octave values
    % behind them (gateway/mex_octave_input.cpp), built against Octave's own
    % headers as the native entry is.
    setenv('CXXFLAGS', [c.cxxflags, ' -Wno-deprecated']);
    % and hand the history over as an Octave array
    % (gateway/mex_octave_history.cpp).
    octave_parts = {compile(c, fullfile(root, 'gateway', 'mex_octave_input.cpp'), ...
                            'mex_octave_input', {}), ...
                    compile(c, fullfile(root, 'gateway', 'mex_octave_history.cpp'), ...
                            'mex_octave_history', {})};
    setenv('CXXFLAGS', c.cxxflags);
    for k = 1:size(entries, 1)
      name = entries{k, 1};
      fprintf('%s: %s.oct, %s.mex\n', caller, name, name);
      % Octave's headers warn under C++20 (deprecated implicit captures of
      % this); CMake includes them as system headers, which mkoctfile cannot.
      setenv('CXXFLAGS', [c.cxxflags, ' -Wno-deprecated']);
      obj = compile(c, fullfile(root, 'gateway', 'oct_entry.cc'), ...
                    [name, '_oct'], entries{k, 2});
      setenv('CXXFLAGS', c.cxxflags);
      link(c, {}, [{obj}, objects], fullfile(out, [name, '.oct']));
      obj = compile(c, fullfile(root, 'gateway', 'mex_entry.cpp'), ...
                    [name, '_mex'], [{'--mex', '-DMX_HAS_INTERLEAVED_COMPLEX=1'}, ...
                                     entries{k, 2}]);
      link(c, {'--mex'}, [{obj}, octave_parts, objects], ...
           fullfile(mex_dir, [name, '.mex']));
    end
    fprintf('%s: drovak_model_mex.oct, drovak_model_mex.mex\n', caller);
    setenv('CXXFLAGS', [c.cxxflags, ' -Wno-deprecated']);
    obj = compile(c, fullfile(root, 'gateway', 'model_oct.cc'), ...
                  'drovak_model_mex_oct', {});
    setenv('CXXFLAGS', c.cxxflags);
    link(c, {}, [{obj}, objects], fullfile(out, 'drovak_model_mex.oct'));
    obj = compile(c, fullfile(root, 'gateway', 'model_mex.cpp'), ...
                  'drovak_model_mex_mex', ...
                  {'--mex', '-DMX_HAS_INTERLEAVED_COMPLEX=1'});
    link(c, {'--mex'}, [{obj}, objects], ...
         fullfile(mex_dir, 'drovak_model_mex.mex'));
    faces = {out, mex_dir};
  else
    for k = 1:size(entries, 1)
      name = entries{k, 1};
      fprintf('%s: %s.%s\n', caller, name, mexext());
      matlab_mex(c, [entries{k, 2}, c.ut_defines, c.includes, ...
                     {fullfile(root, 'gateway', 'mex_entry.cpp')}, objects, ...
                     c.ut_libs, {'-output', name, '-outdir', out}]);
    end
    fprintf('%s: drovak_model_mex.%s\n', caller, mexext());
    matlab_mex(c, [c.includes, ...
                   {fullfile(root, 'gateway', 'model_mex.cpp')}, objects, ...
                   {'-output', 'drovak_model_mex', '-outdir', out}]);
    faces = {out};
  end

  fprintf('%s: the argument, field and state tables (tools/generate_m)\n', caller);
  generator = build_generator(c, root, objects);
  for k = 1:numel(faces)
    copy_face(root, faces{k}, id);
    run_generator(c, generator, faces{k});
  end

  fprintf('%s: the modules and their .m files are in\n  %s\n', caller, out);
  if in_octave
    fprintf('%s: (the MEX entries, with their own .m files, in %s)\n', ...
            caller, fullfile(out, 'mex'));
  end
  fprintf('%s: to use them: addpath(''%s'')\n', caller, strrep(out, '''', ''''''));
  if nargout == 0
    clear out;
  end
end

% ---------------------------------------------------------------------------
% The sources.

function [library, gateway] = read_sources(file, id, caller)
% The paths that sources.txt lists for the library (drovak) and for the
% gateway's core (drovak_gateway_core), in order.
  text = fileread(file);
  lines = regexp(text, '[^\r\n]+', 'match');
  library = {};
  gateway = {};
  for k = 1:numel(lines)
    line = strtrim(lines{k});
    if isempty(line) || line(1) == '#'
      continue;
    end
    parts = regexp(line, '^(\S+)\s+(\S+)$', 'tokens', 'once');
    if isempty(parts)
      error(id, '%s: %s, line "%s": expected "<target> <path>"', caller, ...
            file, line);
    end
    switch parts{1}
      case 'drovak'
        library{end + 1} = parts{2}; %#ok<AGROW>
      case 'drovak_gateway_core'
        gateway{end + 1} = parts{2}; %#ok<AGROW>
      otherwise
        error(id, '%s: %s names an unknown target %s', caller, file, parts{1});
    end
  end
  if isempty(library) || isempty(gateway)
    error(id, '%s: %s lists no sources of the library or of the gateway', ...
          caller, file);
  end
end

function dir_name = find_random123(given, id, caller)
  if ~isempty(given)
    candidates = {given};
  else
    candidates = {'/usr/include/Random123', '/usr/local/include/Random123'};
  end
  for k = 1:numel(candidates)
    if exist(fullfile(candidates{k}, 'philox.h'), 'file') == 2
      dir_name = candidates{k};
      return;
    end
  end
  if ~isempty(given)
    error(id, '%s: no philox.h in %s (''random123'' is the folder of Random123''s headers)', ...
          caller, given);
  end
  error(id, ['%s: Random123 not found (its headers philox.h etc. in %s): ' ...
             'install librandom123-dev (Debian, Ubuntu: apt-get install ' ...
             'librandom123-dev), or give the folder of its headers: ' ...
             'drovak_build(''random123'', DIR)'], caller, ...
        strjoin(candidates, ' or '));
end

% ---------------------------------------------------------------------------
% The compiler.

function c = octave_compiler(c)
  missing = ['%s: %s; install a C++ compiler and Octave''s headers ' ...
             '(Debian, Ubuntu: apt-get install g++ liboctave-dev)'];
  try
    [cxx, status] = quiet_mkoctfile({'-p', 'CXX'});
  catch err
    error(c.id, missing, c.caller, ['mkoctfile is missing: ', err.message]);
  end
  cxx = strtrim(cxx);
  include_dir = strtrim(quiet_mkoctfile({'-p', 'OCTINCLUDEDIR'}));
  if status ~= 0 || isempty(cxx)
    error(c.id, missing, c.caller, 'mkoctfile names no C++ compiler');
  end
  if exist(fullfile(include_dir, 'oct.h'), 'file') ~= 2
    error(c.id, missing, c.caller, ['Octave''s headers are not in ', include_dir]);
  end
  program = regexp(cxx, '\S+', 'match', 'once');
  [status, text] = system([quote(program), ' --version']);
  if status ~= 0
    error(c.id, missing, c.caller, sprintf(['the compiler %s (mkoctfile''s ' ...
          'CXX) is not installed or does not run'], program));
  end
  c.name = sprintf('%s (mkoctfile): %s', cxx, first_line(text));
  % Octave's own flags, then the standard, the exact floating point and
  % the optimisation of the CMake build's release (-O3 in place of
  % Octave's -O2: the period loop measured 7-10% faster, results the same);
  % later flags win.
  c.cxxflags = [strtrim(quiet_mkoctfile({'-p', 'CXXFLAGS'})), ...
                ' -std=c++20 -ffp-contract=off -O3'];
  c.defines = {'-DNDEBUG'};
  c.obj = '.o';
  c.install = 'g++ (GCC 11 or later; Debian, Ubuntu: apt-get install g++ liboctave-dev)';
end

function c = matlab_compiler(c)
  setup = ['run mex -setup C++ and choose MinGW-w64 (GCC 11 or later) or ' ...
           'Microsoft Visual C++ 2019 (16.11) or later'];
  cc = [];
  try
    cc = mex.getCompilerConfigurations('C++', 'Selected');
  catch
  end
  if isempty(cc)
    error(c.id, '%s: mex has no C++ compiler: %s', c.caller, setup);
  end
  cc = cc(1);
  c.name = sprintf('%s %s (mex)', cc.Name, cc.Version);
  c.msvc = ~isempty(strfind(lower([cc.ShortName, ' ', cc.Manufacturer]), 'microsoft')) || ...
           strncmpi(cc.ShortName, 'MSVC', 4);
  if c.msvc
    c.flags = {'COMPFLAGS=$COMPFLAGS /std:c++20 /fp:precise'};
    c.obj = '.obj';
  else
    c.flags = {'CXXFLAGS=$CXXFLAGS -std=c++20 -ffp-contract=off'};
    if ispc()
      c.obj = '.obj';
    else
      c.obj = '.o';
    end
  end
  c.flags = [{'-R2018a'}, c.flags];
  c.defines = {};
  c.install = setup;
  % Ctrl-C: utIsInterruptPending is in MATLAB's libut, which the MEX
  % libraries do not bring; without it a call cannot be interrupted.
  c.ut_defines = {};
  c.ut_libs = {};
  arch = computer('arch');
  places = {fullfile(matlabroot(), 'bin', arch), ...
            fullfile(matlabroot(), 'extern', 'lib', arch, 'microsoft'), ...
            fullfile(matlabroot(), 'extern', 'lib', arch, 'mingw64')};
  names = {'libut.so', 'libut.dylib', 'libut.lib'};
  for p = 1:numel(places)
    for n = 1:numel(names)
      if exist(fullfile(places{p}, names{n}), 'file') == 2
        c.ut_defines = {'-DDROVAK_HAVE_UT=1'};
        c.ut_libs = {['-L', places{p}], '-lut'};
        return;
      end
    end
  end
  fprintf('%s: MATLAB''s libut not found, Ctrl-C will not stop a call\n', c.caller);
end

function probe_cxx20(c)
% A translation unit that only a C++20 compiler accepts.
  file = fullfile(c.work, 'drovak_probe.cpp');
  write_lines(file, {
    '#if defined(_MSVC_LANG)'
    '#define DROVAK_PROBE_LANG _MSVC_LANG'
    '#else'
    '#define DROVAK_PROBE_LANG __cplusplus'
    '#endif'
    '#if DROVAK_PROBE_LANG < 202002L'
    '#error drovak needs C++20'
    '#endif'
    '#include <concepts>'
    '#include <span>'
    'int drovak_probe(std::span<const int> s) { return static_cast<int>(s.size()); }'
  }, c.id);
  [ok, text] = try_compile(c, file, 'drovak_probe', {});
  if ~ok
    error(c.id, ['%s: the compiler is too old for C++20 or refuses it ' ...
                 '(%s): install %s\n%s'], c.caller, c.name, c.install, text);
  end
end

function obj = compile(c, source, name, extra)
% Compiles SOURCE into the object NAME in the work folder.
  [ok, text, obj] = try_compile(c, source, name, extra);
  if ~ok
    error(c.id, '%s: compiling %s failed\n%s', c.caller, source, text);
  end
end

function [ok, text, obj] = try_compile(c, source, name, extra)
  obj = fullfile(c.work, [name, c.obj]);
  if c.octave
    [text, status] = quiet_mkoctfile([{'-c'}, extra, c.defines, c.includes, ...
                                      {source, '-o', obj}]);
    ok = status == 0 && is_file(obj);
  else
    % mex names the object after the source; each gets its own folder.
    dir_name = fullfile(c.work, name);
    make_dir(dir_name, c.id);
    [~, base] = fileparts(source);
    made = fullfile(dir_name, [base, c.obj]);
    [ok, text] = matlab_mex_status(c, [{'-c'}, extra, c.defines, c.includes, ...
                                       {source, '-outdir', dir_name}]);
    ok = ok && is_file(made);
    if ok
      movefile(made, obj);
    end
  end
  if c.verbose && ~isempty(text)
    fprintf('%s\n', text);
  end
end

function link(c, extra, objects, target)
% Octave: links OBJECTS into the module TARGET (.oct, or .mex with --mex).
% mkoctfile's link step splits an output name with spaces; the name is
% given relative to its folder, made the current one for the link.
  [dir_name, base, ext] = fileparts(target);
  here = pwd();
  back = onCleanup(@() cd(here));
  cd(dir_name);
  [text, status] = quiet_mkoctfile([extra, {'-pthread'}, objects, ...
                                    {'-o', [base, ext]}]);
  clear back;
  if c.verbose && ~isempty(text)
    fprintf('%s\n', text);
  end
  if status ~= 0 || ~is_file(target)
    error(c.id, '%s: linking %s failed\n%s', c.caller, target, text);
  end
end

function matlab_mex(c, args)
  [ok, text] = matlab_mex_status(c, args);
  if ~ok
    error(c.id, '%s: mex failed\n%s', c.caller, text);
  end
end

function [ok, text] = matlab_mex_status(c, args)
% MATLAB's mex, function form: every argument separate, nothing through a
% shell.
  text = '';
  if c.verbose
    quiet = {};
  else
    quiet = {'-silent'};
  end
  try
    mex(quiet{:}, c.flags{:}, args{:});
    ok = true;
  catch err
    ok = false;
    text = err.message;
  end
end

function [text, status] = quiet_mkoctfile(args)
% Octave's mkoctfile with the output returned; its warning on failure is
% replaced by the caller's error.
  state = warning();
  restore = onCleanup(@() warning(state)); %#ok<NASGU>
  warning('off', 'all');
  [text, status] = mkoctfile(args{:});
end

% ---------------------------------------------------------------------------
% The generated tables: tools/generate_m, built with the same compiler.

function exe = build_generator(c, root, objects)
  source = fullfile(root, 'tools', 'generate_m', 'generate_m.cpp');
  exe = fullfile(c.work, 'drovak_generate_m');
  if ispc()
    exe = [exe, '.exe'];
  end
  if c.octave
    obj = compile(c, source, 'generate_m', {});
    here = pwd();
    back = onCleanup(@() cd(here));
    cd(c.work);
    [~, base, ext] = fileparts(exe);
    [text, status] = quiet_mkoctfile([{'--link-stand-alone', '-pthread', obj}, ...
                                      objects, {'-o', [base, ext]}]);
    clear back;
  else
    % An engine application is a plain executable with a main().
    [ok, text] = matlab_mex_status(c, [{'-client', 'engine'}, c.defines, ...
                                       c.includes, {source}, objects, ...
                                       {'-output', 'drovak_generate_m', ...
                                        '-outdir', c.work}]);
    status = ~ok;
  end
  if status ~= 0 || ~is_file(exe)
    error(c.id, '%s: building tools/generate_m failed\n%s', c.caller, text);
  end
end

function run_generator(c, exe, dir_name)
% Run in the folder it writes, so that the command line quotes one path
% (cmd.exe, which system() uses on Windows, mangles a line that starts
% with one quoted word and holds others).
  here = pwd();
  back = onCleanup(@() cd(here)); %#ok<NASGU>
  cd(dir_name);
  [status, text] = system([quote(exe), ' m .']);
  if status ~= 0
    error(c.id, '%s: tools/generate_m failed (%d)\n%s', c.caller, status, text);
  end
end

function copy_face(root, dir_name, id)
% The .m files of matlab/ and matlab/private/ (this file stays behind).
  source = fullfile(root, 'matlab');
  files = dir(fullfile(source, '*.m'));
  for k = 1:numel(files)
    if ~strcmp(files(k).name, 'drovak_build.m')
      copy_file(fullfile(source, files(k).name), dir_name, id);
    end
  end
  private_dir = fullfile(dir_name, 'private');
  make_dir(private_dir, id);
  files = dir(fullfile(source, 'private', '*.m'));
  for k = 1:numel(files)
    copy_file(fullfile(source, 'private', files(k).name), private_dir, id);
  end
end

% ---------------------------------------------------------------------------
% Files and folders.

function clear_modules(names)
% Unloads modules of these names, wherever they were loaded from, so that
% their files can be replaced.
  for k = 1:numel(names)
    clear(names{k});
  end
end

function copy_file(file, dir_name, id)
  [ok, message] = copyfile(file, dir_name, 'f');
  if ~ok
    error(id, 'drovak_build: copying %s to %s failed: %s', file, dir_name, message);
  end
end

function make_dir(dir_name, id)
  if exist(dir_name, 'dir') == 7
    return;
  end
  parent = fileparts(dir_name);
  if ~isempty(parent) && ~strcmp(parent, dir_name)
    make_dir(parent, id);
  end
  [ok, message] = mkdir(dir_name);
  if ~ok
    error(id, 'drovak_build: cannot create %s: %s', dir_name, message);
  end
end

function remove_dir(dir_name)
  if exist(dir_name, 'dir') == 7
    confirm = exist('confirm_recursive_rmdir', 'builtin') ~= 0;
    if confirm
      old = confirm_recursive_rmdir(false);
    end
    rmdir(dir_name, 's');
    if confirm
      confirm_recursive_rmdir(old);
    end
  end
end

function write_lines(file, lines, id)
  f = fopen(file, 'w');
  if f < 0
    error(id, 'drovak_build: cannot write %s', file);
  end
  fprintf(f, '%s\n', lines{:});
  fclose(f);
end

function q = quote(text)
% TEXT as one word of the shell that system() runs.
  if ispc()
    q = ['"', text, '"'];
  else
    q = ['''', strrep(text, '''', '''\'''''), ''''];
  end
end

function absolute_path()
% Makes every relative folder of the search path absolute, in its place.
% Octave keeps such a folder as it was given and looks it up again from
% each new current folder; MATLAB stores absolute folders only, and "." is
% meant to follow the current folder.
  entries = regexp(path(), ['[^', pathsep(), ']+'], 'match');
  changed = false;
  for k = 1:numel(entries)
    name = entries{k};
    if ~strcmp(name, '.') && ~is_absolute(name) && exist(name, 'dir') == 7
      if exist('make_absolute_filename', 'builtin') ~= 0
        entries{k} = make_absolute_filename(name);
      else
        entries{k} = fullfile(pwd(), name);
      end
      changed = true;
    end
  end
  if changed
    path(strjoin(entries, pathsep()));
  end
end

function yes = is_absolute(name)
  yes = strncmp(name, '/', 1) || strncmp(name, '\', 1) || ...
        ~isempty(regexp(name, '^[A-Za-z]:[\\/]', 'once'));
end

function yes = is_file(name)
% exist() answers 3 for a module, 2 for other files.
  kind = exist(name, 'file');
  yes = kind == 2 || kind == 3;
end

function yes = is_text(v)
  yes = ischar(v) && (isempty(v) || isrow(v));
end

function line = first_line(text)
  line = strtrim(regexp(text, '[^\r\n]*', 'match', 'once'));
end
