function dims = arg_dims(arg, sizes)
%ARG_DIMS The dimensions of an argument of DROVAK_ARGUMENTS for the sizes
%   in SIZES (fields N, T, L, S, G; negative sizes count as 0), as a row of
%   at least two entries: [] shapes give [1 1], one-name shapes a column.
  extent = struct('N', sizes.N, 'T', sizes.T, 'T1', max(sizes.T, 0) + 1, ...
                  'L', sizes.L, 'S', sizes.S, 'G', sizes.G, 'x10', 10, 'x2', 2);
  dims = ones(1, max(2, numel(arg.shape)));
  for d = 1:numel(arg.shape)
    name = arg.shape{d};
    if any(name(1) == '0123456789')
      name = ['x', name];
    end
    dims(d) = max(extent.(name), 0);
  end
end
