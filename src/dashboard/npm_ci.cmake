# cmake -DNPM=npm -DWEB=dashboard-folder -DSTAMP=file -P npm_ci.cmake
#
# Installs the dashboard's pinned packages with npm ci (from npm's cache when
# it holds them) unless node_modules already matches the lock file, so that
# several build trees of one checkout do not install over each other.
set(lock "${WEB}/package-lock.json")
set(installed "${WEB}/node_modules/.package-lock.json")
if(EXISTS "${installed}" AND "${installed}" IS_NEWER_THAN "${lock}")
  file(TOUCH "${STAMP}")
  return()
endif()
message(STATUS "Installing the dashboard's npm packages")
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
execute_process(
  COMMAND "${NPM}" ci --prefer-offline --no-audit --no-fund --ignore-scripts --silent
  WORKING_DIRECTORY "${WEB}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${WEB} failed (${rc}); offline, it needs the packages in npm's cache")
endif()
file(TOUCH "${installed}")
file(TOUCH "${STAMP}")
