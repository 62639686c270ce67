# Installs the package's shared library, as R does by default, and, where
# PETSc is found, builds the MPI engine's driver into the package's bin/.
# Without PETSc the package installs as it is and the engine says how to get
# it. PETSc is found by pkg-config (PETSc or petsc), else by PETSC_DIR (and
# PETSC_ARCH for an in-place build).

libs <- Sys.glob(paste0("*", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(libs, dest, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)

shell_words <- function(command) {
  out <- suppressWarnings(tryCatch(system(command, intern = TRUE, ignore.stderr = TRUE),
                                   error = function(e) character(0)))
  if (!is.null(attr(out, "status"))) return(NULL)
  paste(out, collapse = " ")
}

petsc_flags <- function() {
  if (nzchar(Sys.which("pkg-config"))) {
    for (name in c("PETSc", "petsc")) {
      flags <- shell_words(paste("pkg-config --cflags --libs", name))
      if (!is.null(flags)) {
        libdir <- shell_words(paste("pkg-config --variable=libdir", name))
        return(list(flags = paste(flags, if (length(libdir) && nzchar(libdir))
                                            paste0("-Wl,-rpath,", libdir)),
                    include = sub("^-I", "", grep("^-I", strsplit(flags, " +")[[1]],
                                                  value = TRUE))))
      }
    }
  }
  petsc_dir <- Sys.getenv("PETSC_DIR")
  if (!nzchar(petsc_dir)) return(NULL)
  arch <- Sys.getenv("PETSC_ARCH")
  root <- if (nzchar(arch)) file.path(petsc_dir, arch) else petsc_dir
  include <- unique(c(file.path(petsc_dir, "include"), file.path(root, "include")))
  lib <- file.path(root, "lib")
  list(flags = paste(paste0("-I", include, collapse = " "), paste0("-L", lib),
                     paste0("-Wl,-rpath,", lib), "-lpetsc"),
       include = include)
}

# The width of PetscInt, whether PETSc has hypre, and the version, from
# petscconf.h and petscversion.h.
petsc_facts <- function(include) {
  conf <- file.path(include, "petscconf.h")
  conf <- conf[file.exists(conf)]
  text <- if (length(conf)) readLines(conf[1L], warn = FALSE) else character(0)
  bits <- if (any(grepl("^#define PETSC_USE_64BIT_INDICES 1", text))) 64L else 32L
  hypre <- any(grepl("^#define PETSC_HAVE_HYPRE 1", text))
  version <- file.path(include, "petscversion.h")
  version <- version[file.exists(version)]
  v <- if (length(version)) readLines(version[1L], warn = FALSE) else character(0)
  part <- function(name) sub(paste0(".*", name, " +([0-9]+).*"), "\\1",
                             grep(paste0("#define ", name, " "), v, value = TRUE)[1L])
  list(index_bits = bits, hypre = if (hypre) "yes" else "no", version = paste(part("PETSC_VERSION_MAJOR"),
                                          part("PETSC_VERSION_MINOR"),
                                          part("PETSC_VERSION_SUBMINOR"), sep = "."))
}

build_driver <- function() {
  petsc <- petsc_flags()
  if (is.null(petsc)) {
    message("PETSc not found (pkg-config PETSc, PETSC_DIR): the MPI engine is not built")
    return(invisible(FALSE))
  }
  compiler <- if (nzchar(Sys.which("mpicc"))) "mpicc" else NULL
  mpi <- if (is.null(compiler)) shell_words("pkg-config --cflags --libs mpi") else ""
  if (is.null(compiler) && is.null(mpi)) {
    message("no MPI compiler (mpicc) found: the MPI engine is not built")
    return(invisible(FALSE))
  }
  if (is.null(compiler)) compiler <- "cc"
  bin <- file.path(R_PACKAGE_DIR, "bin")
  dir.create(bin, showWarnings = FALSE)
  target <- file.path(bin, "itrovax-petsc")
  command <- paste(compiler, "-O2 -o", shQuote(target), "petsc/itrovax-petsc.c", petsc$flags, mpi,
                   "-lm")
  message("building the MPI engine's driver: ", command)
  if (system(command) != 0L || !file.exists(target)) {
    message("the MPI engine's driver did not build: the engine is not available")
    unlink(target)
    return(invisible(FALSE))
  }
  facts <- petsc_facts(petsc$include)
  write.dcf(data.frame(version = facts$version, index_bits = facts$index_bits, hypre = facts$hypre),
            file.path(bin, "itrovax-petsc.conf"))
  invisible(TRUE)
}

build_driver()
